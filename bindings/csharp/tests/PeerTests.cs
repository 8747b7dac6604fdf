// The Quon binding against the built library and quon-relay servers on
// loopback. A plain console program: exits 1 when a check fails.
//     mono PeerTests.exe   (QUON_RELAY, QUON_PEER_HEADER in the environment)

using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Text;
using System.Text.RegularExpressions;
using System.Threading;
using System.Threading.Tasks;
using Quon;

static class PeerTests
{
    static int failures;
    static int passed;

    static void Check(bool condition, string what)
    {
        if (!condition)
        {
            failures++;
            Console.WriteLine("  FAILED: " + what);
        }
    }

    static T Throws<T>(Action action, string what) where T : Exception
    {
        try { action(); }
        catch (T e) { return e; }
        catch (Exception e) { Check(false, what + ": threw " + e.GetType().Name + " (" + e.Message + ")"); return null; }
        Check(false, what + ": threw nothing");
        return null;
    }

    static readonly TimeSpan Bounded = TimeSpan.FromSeconds(10);

    sealed class Relay : IDisposable
    {
        Process process;
        readonly string dir;
        public int Port;
        public string Endpoint { get { return "127.0.0.1:" + Port; } }

        public Relay()
        {
            dir = Path.Combine(Path.GetTempPath(), "quon-csharp-test-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(dir);
            for (int attempt = 0; attempt < 5; attempt++) // another program may take the probed port first
            {
                Port = FreeUdpPort();
                var info = new ProcessStartInfo(Environment.GetEnvironmentVariable("QUON_RELAY"), Port.ToString())
                {
                    WorkingDirectory = dir, UseShellExecute = false, RedirectStandardOutput = true,
                };
                process = Process.Start(info);
                var deadline = DateTime.UtcNow + Bounded;
                while (DateTime.UtcNow < deadline)
                {
                    Task<string> line = process.StandardOutput.ReadLineAsync();
                    if (!line.Wait(deadline - DateTime.UtcNow) || line.Result == null)
                        break;
                    if (line.Result.Contains("Listening on"))
                        return;
                }
                Stop();
            }
            throw new Exception("quon-relay did not start");
        }

        void Stop()
        {
            if (!process.HasExited)
            {
                process.Kill();
                process.WaitForExit(5000);
            }
        }

        public void Dispose()
        {
            Stop();
            try { Directory.Delete(dir, true); } catch (IOException) { }
        }

        static int FreeUdpPort()
        {
            using (var s = new Socket(AddressFamily.InterNetworkV6, SocketType.Dgram, ProtocolType.Udp))
            {
                s.DualMode = true;
                s.Bind(new IPEndPoint(IPAddress.IPv6Any, 0));
                return ((IPEndPoint)s.LocalEndPoint).Port;
            }
        }
    }

    static byte[] Bytes(string s) { return Encoding.UTF8.GetBytes(s); }
    static string Str(byte[] b) { return b == null ? null : Encoding.UTF8.GetString(b); }

    // A connected pair across relay: (host, guest).
    static Peer[] Pair(Func<Peer> open)
    {
        Peer host = open(), guest = open();
        string code = host.Host(Bounded);
        var joined = Task.Run(() => guest.Join(code, false, Bounded));
        host.WaitForPartner(Bounded);
        Check(joined.Wait(Bounded), "the guest joined");
        return new[] { host, guest };
    }

    static void LinesBothWays(Peer host, Peer guest)
    {
        host.Send(Bytes("from the host ✓"));
        Check(Str(guest.Receive(Bounded)) == "from the host ✓", "the guest got the host's line");
        guest.Send(Bytes("from the guest"));
        Check(Str(host.Receive(Bounded)) == "from the guest", "the host got the guest's line");
    }

    // --- the cases ---

    static void ConstantsFollowTheHeader()
    {
        string text = Regex.Replace(File.ReadAllText(Environment.GetEnvironmentVariable("QUON_PEER_HEADER")),
                                    @"/\*.*?\*/", "", RegexOptions.Singleline);
        var blocks = Regex.Matches(text, @"enum\s*\{([^}]*)\}").Cast<Match>()
            .Select(m => Regex.Matches(m.Groups[1].Value, @"QUON_PEER_(\w+)\s*=\s*(\d+)").Cast<Match>()
                .ToDictionary(x => x.Groups[1].Value, x => int.Parse(x.Groups[2].Value))).ToList();
        Check(blocks.Count == 4, "four enums in the header");
        var kinds = new[] { typeof(Status), typeof(EventType), typeof(Delivery), typeof(PeerPath) };
        var prefixes = new[] { "", "EVENT_", "", "" };
        for (int i = 0; i < kinds.Length && i < blocks.Count; i++)
        {
            Check(Enum.GetValues(kinds[i]).Length == blocks[i].Count, kinds[i].Name + " has the header's count");
            foreach (var member in blocks[i])
            {
                string name = string.Concat(member.Key.Substring(prefixes[i].Length).Split('_')
                    .Select(w => w.Substring(0, 1) + w.Substring(1).ToLowerInvariant()));
                Check(Enum.IsDefined(kinds[i], name) && (int)Enum.Parse(kinds[i], name) == member.Value,
                      kinds[i].Name + "." + name + " = " + member.Value);
            }
        }
        var defines = Regex.Matches(text, @"^#define QUON_PEER_(\w+) +(\d+|""[^""]*"")\s*$", RegexOptions.Multiline)
            .Cast<Match>().ToDictionary(m => m.Groups[1].Value, m => m.Groups[2].Value.Trim('"'));
        Check(defines["MAX_DATAGRAM"] == PeerConstants.MaxDatagram.ToString(), "MaxDatagram");
        Check(defines["MAX_MESSAGE"] == PeerConstants.MaxMessage.ToString(), "MaxMessage");
        Check(defines["MAX_CHANNELS"] == PeerConstants.MaxChannels.ToString(), "MaxChannels");
        Check(defines["VERSION_MAJOR"] == PeerConstants.VersionMajor.ToString(), "VersionMajor");
        Check(defines["VERSION_STRING"] == PeerConstants.VersionString, "VersionString");
        Check(Peer.LibraryVersion == PeerConstants.VersionString, "the loaded library is " + PeerConstants.VersionString);
    }

    static void EveryStatusHasItsException()
    {
        var expected = new Dictionary<Status, Type>
        {
            { Status.Timeout, typeof(PeerTimeoutException) },
            { Status.ServerFull, typeof(ServerFullException) },
            { Status.UnknownCode, typeof(UnknownCodeException) },
            { Status.NoServerAnswer, typeof(NoServerAnswerException) },
            { Status.NobodyJoined, typeof(NobodyJoinedException) },
            { Status.PartnerSilent, typeof(PartnerSilentException) },
            { Status.PartnerLeft, typeof(PartnerLeftException) },
            { Status.AuthenticationFailed, typeof(PeerAuthenticationException) },
            { Status.BadInput, typeof(BadInputException) },
            { Status.BadState, typeof(BadStateException) },
            { Status.NameResolution, typeof(NameResolutionException) },
            { Status.SocketError, typeof(PeerSocketException) },
            { Status.BufferTooSmall, typeof(BufferTooSmallException) },
            { Status.NoMemory, typeof(PeerMemoryException) },
            { Status.Other, typeof(OtherPeerException) },
            { Status.Interrupted, typeof(PeerInterruptedException) },
            { Status.GuessingSuspected, typeof(GuessingSuspectedException) },
            { Status.PoolFull, typeof(PoolFullException) },
            { Status.NoInstanceAnswered, typeof(NoInstanceAnsweredException) },
            { Status.BadPoolMap, typeof(BadPoolMapException) },
            { Status.QueueFull, typeof(QueueFullException) },
        };
        // A status added to the header fails here until it has a class.
        var failing = Enum.GetValues(typeof(Status)).Cast<Status>().Where(s => s != Status.Ok).ToList();
        Check(failing.OrderBy(s => s).SequenceEqual(expected.Keys.OrderBy(s => s)), "every failure status is in the table");
        Console.WriteLine("  {0,-3} {1,-22} {2,-30} {3}", "C", "QUON_PEER_", "exception", "status text");
        foreach (Status status in failing)
        {
            PeerException e = PeerException.For(status, "why");
            Console.WriteLine("  {0,-3} {1,-22} {2,-30} {3}", (int)status, Regex.Replace(status.ToString(), "(?<=.)([A-Z])", "_$1").ToUpperInvariant(),
                              e.GetType().Name, Peer.StatusText(status));
            Check(expected.ContainsKey(status) && e.GetType() == expected[status], status + " gives " + e.GetType().Name);
            Check(e.Status == status && e.Message == "why", status + " keeps its status and message");
            Check(Peer.StatusText(status) != "unknown status", status + " is known to the library");
        }
        Check(expected.Values.Distinct().Count() == expected.Count, "one class per status");
        Check(PeerException.For((Status)999, "x") is OtherPeerException, "an unknown status gives OtherPeerException");
    }

    static void OpeningFailuresThrow()
    {
        Throws<BadInputException>(() => new Peer("127.0.0.1"), "an address without a port");
        Throws<BadInputException>(() => new Peer(null), "a null server");
        Throws<BadInputException>(() => new Peer("127.0.0.1:7000\0x"), "a NUL inside");
        var map = Throws<BadPoolMapException>(() => Peer.FromPool("eu 127.0.0.1 7000\neu 127.0.0.1 7000-7001\n"), "a map that does not parse");
        Check(map != null && map.Message.Contains("line 2"), "the map's message names the line");
        Throws<BadInputException>(() => Peer.FromPool("eu 127.0.0.1 7000-7001\n", "mars"), "a region the map lacks");
    }

    static void HostAndJoinAcrossARelay()
    {
        using (var relay = new Relay())
        {
            Peer[] pair = Pair(() => new Peer(relay.Endpoint));
            using (pair[0]) using (pair[1])
            {
                LinesBothWays(pair[0], pair[1]);
                Check(pair[0].Path == PeerPath.Relay && pair[1].Path == PeerPath.Relay, "both on the relay path");
                Check(pair[0].Server == relay.Endpoint, "Server is the relay: " + pair[0].Server);
                Check(pair[0].Ping(Bounded) > TimeSpan.Zero, "a ping comes back");
                Check(pair[1].Receive(TimeSpan.FromMilliseconds(50)) == null, "Receive gives null when nothing came");
                Throws<BadInputException>(() => pair[0].Send(new byte[PeerConstants.MaxDatagram + 1], 3),
                                          "an unreliable message longer than a datagram");
                pair[1].Dispose(); // says bye
                Throws<PartnerLeftException>(() => pair[0].Receive(Bounded), "the host hears the guest leave");
            }
            using (var stranger = new Peer(relay.Endpoint))
                Throws<UnknownCodeException>(() => stranger.Join("acd-234-acdefghj", false, Bounded), "a code no session has");
        }
    }

    // The receiver pumped until the sender's wait for its acknowledgements, in a task, ends.
    static void PumpUntil(Peer receiver, Task waiting)
    {
        var deadline = DateTime.UtcNow + TimeSpan.FromSeconds(30);
        while (!waiting.IsCompleted && DateTime.UtcNow < deadline)
        {
            receiver.Pump();
            Thread.Sleep(2);
        }
        Check(waiting.Wait(TimeSpan.FromSeconds(1)), "every reliable message was acknowledged");
    }

    static readonly Delivery[] ThreeChannels = { Delivery.ReliableOrdered, Delivery.ReliableUnordered, Delivery.Unreliable };

    // Two peers with three channels: a large message whole on its channel,
    // order on channel 0, the channel in events, the refusals, the figures.
    static void MessagesOnChannels()
    {
        using (var relay = new Relay())
        {
            Peer[] pair = Pair(() =>
            {
                var p = new Peer(relay.Endpoint);
                p.SetChannels(ThreeChannels);
                return p;
            });
            Peer host = pair[0], guest = pair[1];
            using (host) using (guest)
            {
                Throws<BadStateException>(() => host.SetChannels(Delivery.ReliableOrdered), "a channel table after hosting");
                byte[] large = new byte[300 * 1000];
                for (int i = 0; i < large.Length; i++)
                    large[i] = (byte)(i * 7 % 251);
                host.Send(large, 1);
                for (int i = 0; i < 50; i++)
                    host.Send(Bytes("line " + i));
                Task acknowledged = Task.Run(() => host.WaitUntilAcknowledged(TimeSpan.FromSeconds(30)));
                var got = new List<PeerMessage>();
                for (int i = 0; i < 51; i++)
                {
                    PeerMessage m = guest.ReceiveMessage(TimeSpan.FromSeconds(30));
                    if (m != null)
                        got.Add(m);
                }
                PumpUntil(guest, acknowledged);
                // Channel 1 is unordered: its message comes once whole, maybe after lines sent later.
                var big = got.Where(m => m.Channel == 1).ToList();
                Check(big.Count == 1 && big[0].Data.SequenceEqual(large), "the 300 KB message whole on channel 1");
                var lines = got.Where(m => m.Channel != 1).Select(m => m.Channel + ":" + Str(m.Data)).ToList();
                Check(lines.SequenceEqual(Enumerable.Range(0, 50).Select(i => "0:line " + i)),
                      "channel 0 in order: " + string.Join(",", lines.Take(5)));

                // By event, with its channel; a slice of an array.
                byte[] framed = Bytes("[unreliable]");
                host.Send(framed, 1, framed.Length - 2, 2);
                PeerEvent data = null;
                for (int round = 0; round < 500 && data == null; round++)
                {
                    host.Pump();
                    guest.Pump();
                    for (PeerEvent e; data == null && (e = guest.NextEvent()) != null;)
                        if (e.Type == EventType.Data)
                            data = e;
                    Thread.Sleep(2);
                }
                Check(data != null && data.Channel == 2 && Str(data.Data) == "unreliable",
                      "a Data event says its channel: " + (data == null ? "none" : data.Channel + " " + Str(data.Data)));

                var refusals = new[]
                {
                    new { Channel = 3, Size = 1, What = "a channel the table lacks" },
                    new { Channel = PeerConstants.MaxChannels, Size = 1, What = "a channel past the most" },
                    new { Channel = -1, Size = 1, What = "a negative channel" },
                    new { Channel = 2, Size = PeerConstants.MaxDatagram + 1, What = "an unreliable message over a datagram" },
                    new { Channel = 0, Size = PeerConstants.MaxMessage + 1, What = "a reliable message over 1 MiB" },
                };
                foreach (var r in refusals)
                    Throws<BadInputException>(() => host.Send(new byte[r.Size], r.Channel), r.What);
                Throws<BadInputException>(() => host.Send(large, 10, large.Length, 0), "a slice outside the array");

                PeerStatistics stats = host.Statistics();
                Check(stats.SmoothedRoundTrip > TimeSpan.Zero && stats.MinRoundTrip <= stats.SmoothedRoundTrip,
                      "round trips measured: " + stats.SmoothedRoundTrip + ", least " + stats.MinRoundTrip);
                Check(stats.BytesSent > (ulong)large.Length && stats.PacketsSent > 0, "bytes sent: " + stats.BytesSent);
                Check(stats.LossRate >= 0 && stats.LossRate <= 1, "a loss rate: " + stats.LossRate);
                Check(stats.SendBufferLimit == 4u << 20, "the send buffer's bound: " + stats.SendBufferLimit);
                Check(stats.Channels.Select(c => c.Kind).SequenceEqual(ThreeChannels),
                      "the channels as configured: " + string.Join(",", stats.Channels.Select(c => c.Kind)));
                Check(stats.Channels[1].MessagesSent == 1 && stats.Channels[1].BytesSent == (ulong)large.Length,
                      "channel 1 counted the large message");
                Check(stats.Channels[0].MessagesSent == 50 && stats.Channels[0].QueuedMessages == 0,
                      "channel 0: 50 messages, none waiting");
                Check(guest.Statistics().Channels[1].BytesReceived == (ulong)large.Length, "the guest counted what came");

                // Nothing waits for an acknowledgement: no wait. Then four
                // mebibytes at most, the guest not pumped meanwhile.
                host.WaitUntilAcknowledged(TimeSpan.Zero);
                Throws<QueueFullException>(() =>
                {
                    for (int i = 0; i < 8; i++)
                        host.Send(new byte[PeerConstants.MaxMessage]);
                }, "a queue past four mebibytes");
                Throws<PeerTimeoutException>(() => host.WaitUntilAcknowledged(TimeSpan.Zero), "messages not acknowledged yet");
            }
        }
    }

    static void APoolOfTwoInstances()
    {
        using (var near = new Relay())
        using (var far = new Relay())
        {
            string map = "# two regions\nnear 127.0.0.1 " + near.Port + "\nfar 127.0.0.1 " + far.Port + "\n";
            Peer[] pair = Pair(() => Peer.FromPool(map, "far"));
            using (pair[0]) using (pair[1])
            {
                Check(pair[0].Server == far.Endpoint, "hosted in the region asked for: " + pair[0].Server);
                HostingReport hosted = pair[0].LastHosting;
                Check(hosted.Instance == 1 && hosted.Region == "far" && hosted.Tries == 1 && hosted.Refused == 0 &&
                      hosted.Silent == 0, "the hosting's report: " + hosted);
                HostingReport joined = pair[1].LastHosting;
                Check(joined.Instance == null && joined.Region == null && joined.Tries == 0, "a guest hosted nothing: " + joined);
                Check(pair[1].Server == far.Endpoint, "the guest went to the instance the code names: " + pair[1].Server);
                LinesBothWays(pair[0], pair[1]);
            }
        }
    }

    // Every instance in map order; the silent one asked again before it counts as down.
    static void PingPoolInMapOrder()
    {
        using (var near = new Relay())
        using (var far = new Relay())
        using (var silent = new Socket(AddressFamily.InterNetwork, SocketType.Dgram, ProtocolType.Udp))
        {
            silent.Bind(new IPEndPoint(IPAddress.Loopback, 0));
            string silentEndpoint = "127.0.0.1:" + ((IPEndPoint)silent.LocalEndPoint).Port;
            string map = "near 127.0.0.1 " + near.Port + "\nfar 127.0.0.1 " + far.Port + "\nfar " +
                         silentEndpoint.Replace(':', ' ') + "\n";
            using (var peer = Peer.FromPool(map))
            {
                InstancePing[] r = peer.PingPool(1, TimeSpan.FromSeconds(1), TimeSpan.FromMilliseconds(300));
                Func<Func<InstancePing, object>, string> column = f => string.Join(",", r.Select(f));
                Check(column(i => i.Instance) == "0,1,2", "in map order: " + column(i => i.Instance));
                Check(column(i => i.Region) == "near,far,far", "regions: " + column(i => i.Region));
                Check(column(i => i.Endpoint) == near.Endpoint + "," + far.Endpoint + "," + silentEndpoint,
                      "endpoints: " + column(i => i.Endpoint));
                Check(column(i => i.Answered) == "True,True,False", "answered: " + column(i => i.Answered));
                Check(column(i => i.Sent + "/" + i.Received + "/" + i.AskedAgain) == "1/1/0,1/1/0,3/0/2",
                      "sent/received/asked again: " + column(i => i.Sent + "/" + i.Received + "/" + i.AskedAgain));
                Check(r[0].Average > TimeSpan.Zero && r[0].Min <= r[0].Average && r[0].Average <= r[0].Max,
                      "round trips of an answer: " + r[0]);
                Check(r[2].Average == TimeSpan.Zero && r[2].Error == null, "the silent one: " + r[2]);
            }
            using (var single = new Peer(near.Endpoint))
                Throws<BadStateException>(() => single.PingPool(), "a Peer of one server has no pool");
            using (var pool = Peer.FromPool(map))
                Throws<BadInputException>(() => pool.PingPool(0), "a count of 0");
        }
    }

    static void EventsInOrderThroughPump()
    {
        using (var relay = new Relay())
        using (var host = new Peer(relay.Endpoint))
        using (var guest = new Peer(relay.Endpoint))
        {
            try { host.Host(TimeSpan.Zero); } // under way, or hosted already
            catch (PeerTimeoutException) { }
            var events = new List<PeerEvent>();
            Func<Func<PeerEvent, bool>, bool> pumpUntil = done =>
            {
                var deadline = DateTime.UtcNow + Bounded;
                while (DateTime.UtcNow < deadline)
                {
                    host.Pump();
                    for (PeerEvent e; (e = host.NextEvent()) != null;)
                    {
                        events.Add(e);
                        if (done(e))
                            return true;
                    }
                    Thread.Sleep(5); // a frame
                }
                return false;
            };
            Check(pumpUntil(e => e.Type == EventType.Hosted), "a Hosted event");
            string code = events.Last().Text;
            Check(code == host.ShareCode, "the Hosted event carries the share code");
            var joined = Task.Run(() => guest.Join(code, false, Bounded));
            Check(pumpUntil(e => e.Type == EventType.Connected), "a Connected event");
            Check(joined.Wait(Bounded), "the guest joined");
            for (int i = 0; i < 5; i++)
                guest.Send(Bytes("line " + i));
            int seen = 0;
            Check(pumpUntil(e => e.Type == EventType.Data && ++seen == 5), "five Data events");
            var data = events.Where(e => e.Type == EventType.Data).Select(e => Str(e.Data)).ToList();
            Check(data.SequenceEqual(Enumerable.Range(0, 5).Select(i => "line " + i)), "the data in order: " + string.Join(",", data));
            var order = events.Select(e => e.Type).Where(t => t != EventType.Path && t != EventType.Pong).Distinct().ToList();
            Check(order.SequenceEqual(new[] { EventType.Hosted, EventType.Connected, EventType.Data }),
                  "hosted, connected, data in that order: " + string.Join(",", order));
            Check(host.NextEvent() == null, "no event left");
            Check(host.WaitHandle.ToInt64() >= 0, "a descriptor to wait on");
        }
    }

    static void WakeFromAnotherThread()
    {
        using (var relay = new Relay())
        {
            Peer[] pair = Pair(() => new Peer(relay.Endpoint));
            using (pair[0]) using (pair[1])
            {
                var started = DateTime.UtcNow;
                var waker = new Thread(() => { Thread.Sleep(200); pair[0].Wake(); });
                waker.Start();
                Throws<PeerInterruptedException>(() => pair[0].Receive(Bounded), "Wake ends a blocking Receive");
                waker.Join();
                Check(DateTime.UtcNow - started < TimeSpan.FromSeconds(5), "and at once");
                LinesBothWays(pair[0], pair[1]); // the session goes on
            }
        }
    }

    static void DisposeTwice()
    {
        using (var relay = new Relay())
        {
            var peer = new Peer(relay.Endpoint);
            peer.Dispose();
            peer.Dispose();
            Throws<ObjectDisposedException>(() => peer.Ping(Bounded), "a call after Dispose");
            peer.Wake(); // harmless
        }
    }

    // Dispose while another thread waits in a call: that call ends, and the
    // bye has left by the time Dispose returns. Were the close left to the
    // waiting thread, a program exiting right after Dispose would never say it.
    static void DisposeDuringACall()
    {
        using (var relay = new Relay())
        {
            var pair = Pair(() => new Peer(relay.Endpoint));
            try
            {
                var receiving = Task.Run(() =>
                {
                    try { pair[0].Receive(TimeSpan.FromSeconds(60)); return "returned"; }
                    catch (Exception e) { return e.GetType().Name; }
                });
                Thread.Sleep(200); // most likely in its wait by now; either order must hold
                var started = DateTime.UtcNow;
                pair[0].Dispose();
                Check(DateTime.UtcNow - started < TimeSpan.FromSeconds(5), "Dispose does not wait for the call's timeout");
                Check(receiving.Wait(Bounded) && receiving.Result == "ObjectDisposedException",
                      "the call under way ends with ObjectDisposedException");
                Throws<PartnerLeftException>(() => pair[1].Receive(TimeSpan.FromSeconds(3)),
                                             "the partner hears the bye at once");
            }
            finally
            {
                pair[1].Dispose();
            }
        }
    }

    static Process Start(string file, string arguments)
    {
        var info = new ProcessStartInfo(file, arguments)
        {
            UseShellExecute = false, RedirectStandardInput = true, RedirectStandardOutput = true, RedirectStandardError = true,
        };
        info.EnvironmentVariables["LD_LIBRARY_PATH"] = Environment.GetEnvironmentVariable("LD_LIBRARY_PATH");
        return Process.Start(info);
    }

    // The first line holding needle within the bounded wait, or null.
    static string LineWith(StreamReader stream, string needle)
    {
        return LineWith(stream, needle, Bounded);
    }

    static string LineWith(StreamReader stream, string needle, TimeSpan limit)
    {
        var deadline = DateTime.UtcNow + limit;
        while (DateTime.UtcNow < deadline)
        {
            Task<string> line = stream.ReadLineAsync();
            if (!line.Wait(deadline - DateTime.UtcNow) || line.Result == null)
                return null;
            if (line.Result.Contains(needle))
                return line.Result;
        }
        return null;
    }

    static void Stop(Process p)
    {
        if (p != null && !p.HasExited)
        {
            p.Kill();
            p.WaitForExit(5000);
        }
    }

    // The example chat hosts, the quon-peer tool joins: a line each way, then
    // the chat's input ends, it says bye and the tool hears it.
    static void ChatWithQuonPeer()
    {
        string tool = Environment.GetEnvironmentVariable("QUON_PEER");
        string mono = Process.GetCurrentProcess().MainModule.FileName;
        string chat = Path.Combine(AppDomain.CurrentDomain.BaseDirectory, "chat.exe");
        using (var relay = new Relay())
        {
            Process host = null, guest = null;
            try
            {
                host = Start(mono, "\"" + chat + "\" host " + relay.Endpoint);
                string code = LineWith(host.StandardError, "code: ");
                Check(code != null, "the chat printed a code");
                if (code == null)
                    return;
                guest = Start(tool, "join " + relay.Endpoint + " " + code.Substring(code.IndexOf("code: ") + 6));
                Check(LineWith(host.StandardError, "connected") != null, "the chat is connected");
                Check(LineWith(guest.StandardError, "connected") != null, "quon-peer is connected");
                host.StandardInput.WriteLine("from the C# chat");
                host.StandardInput.Flush();
                Check(LineWith(guest.StandardOutput, "from the C# chat") != null, "quon-peer got the chat's line");
                guest.StandardInput.WriteLine("from quon-peer");
                guest.StandardInput.Flush();
                Check(LineWith(host.StandardOutput, "from quon-peer") != null, "the chat got quon-peer's line");
                // The end of input leaves as Ctrl-C does (mono hooks Ctrl-C only on a terminal).
                host.StandardInput.Close();
                Check(host.WaitForExit(5000) && host.ExitCode == 0, "the end of input ends the chat with 0");
                // Longer than the other waits: a loaded machine (CI runs tests two
                // at a time) may take a while to schedule both processes, and
                // a bye that never came would show as the 20 s silence instead.
                Check(LineWith(guest.StandardError, "partner left", TimeSpan.FromSeconds(30)) != null,
                      "quon-peer heard the bye");
            }
            finally
            {
                Stop(host);
                Stop(guest);
            }
        }
    }

    static int Main()
    {
        var cases = new Dictionary<string, Action>
        {
            { "constants follow the header", ConstantsFollowTheHeader },
            { "every status has its exception", EveryStatusHasItsException },
            { "opening failures throw", OpeningFailuresThrow },
            { "host and join across a relay", HostAndJoinAcrossARelay },
            { "messages on channels", MessagesOnChannels },
            { "a pool of two instances", APoolOfTwoInstances },
            { "PingPool in map order", PingPoolInMapOrder },
            { "events in order through Pump", EventsInOrderThroughPump },
            { "Wake from another thread", WakeFromAnotherThread },
            { "Dispose twice", DisposeTwice },
            { "Dispose during a call on another thread", DisposeDuringACall },
            { "the example chat with quon-peer", ChatWithQuonPeer },
        };
        int failed = 0;
        foreach (var c in cases)
        {
            Console.WriteLine(c.Key);
            int before = failures;
            try { c.Value(); }
            catch (Exception e) { failures++; Console.WriteLine("  FAILED: " + e); }
            if (failures == before) passed++; else failed++;
        }
        Console.WriteLine("{0} passed, {1} failed", passed, failed);
        return failed == 0 ? 0 : 1;
    }
}
