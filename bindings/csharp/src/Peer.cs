// A peer of a quon-relay server (or of a pool of them) over libquonpeer.
//
//     using (var peer = new Quon.Peer("relay.example.net:7000"))
//     {
//         string code = peer.Host();            // the code to give the partner
//         peer.WaitForPartner(TimeSpan.FromMinutes(2));
//         peer.Send(Encoding.UTF8.GetBytes("hello"));   // reliable ordered, channel 0
//         byte[] data = peer.Receive(TimeSpan.FromSeconds(5)); // null when nothing came
//     }
//
// Messages go on channels, each with a kind of delivery (Delivery): up to
// PeerConstants.MaxMessage bytes on a reliable channel, MaxDatagram on an
// unreliable one. Unless SetChannels says otherwise (before Host or Join),
// channel 0 is reliable ordered, 1 reliable unordered, 2 unreliable
// sequenced, 3 unreliable: peer.Send(position, 3); ReceiveMessage() says
// the channel; Statistics() gives the transport's figures.
//
// Send(ReadOnlySpan<byte>, int) needs System.Memory (.NET, Unity); build
// with QUON_NO_SPAN where it is missing (mono's mcs): byte[] overloads
// remain.
//
// A game polls instead, once per frame: Pump(), then NextEvent() until it
// gives null; start with Host(TimeSpan.Zero) or Join(code, false,
// TimeSpan.Zero), whose PeerTimeoutException then means "under way".
// Timeouts: null waits until the session's own limits end the call. A Peer
// may be used by one thread at a time; Wake() and Dispose() from any.

using System;
using System.Runtime.InteropServices;
using System.Threading;

namespace Quon
{
    public sealed class PeerEvent
    {
        public EventType Type { get; internal set; }
        // Hosted: the code; Path: the partner's or the server's address; Failed: why, in words.
        public string Text { get; internal set; }
        // Data: the datagram.
        public byte[] Data { get; internal set; }
        // Path: the path now in use.
        public PeerPath Path { get; internal set; }
        // Data: the channel it came on.
        public int Channel { get; internal set; }
        // Pong: the round trip to the server.
        public TimeSpan RoundTrip { get; internal set; }
        // Failed: the exception of the status that ended the session.
        public PeerException Error { get; internal set; }

        public override string ToString() { return Type + (Text != null ? " " + Text : ""); }
    }

    // A message from the partner and the channel it came on.
    public sealed class PeerMessage
    {
        public int Channel { get; internal set; }
        public byte[] Data { get; internal set; }
    }

    // One channel's figures. Rates are over the last second or so; bytes are
    // the application's. Queued: reliable messages not yet acknowledged,
    // unreliable ones not yet sent. Dropped: unreliable sequenced messages
    // that arrived older than one delivered.
    public sealed class ChannelStatistics
    {
        public Delivery Kind { get; internal set; }
        public ulong MessagesSent { get; internal set; }
        public ulong MessagesReceived { get; internal set; }
        public ulong BytesSent { get; internal set; }
        public ulong BytesReceived { get; internal set; }
        public double MessagesSentPerSecond { get; internal set; }
        public double MessagesReceivedPerSecond { get; internal set; }
        public double BytesSentPerSecond { get; internal set; }
        public double BytesReceivedPerSecond { get; internal set; }
        public ulong Retransmissions { get; internal set; }
        public ulong Dropped { get; internal set; }
        public ulong QueuedMessages { get; internal set; }
        public ulong QueuedBytes { get; internal set; }
    }

    // The transport's figures for the session. Round trips are zero until
    // measured; LossRate 0 to 1 over the recent packets; bytes count
    // transport packets before sealing; SendRate: bytes a second the pacer
    // allows now; Channels by number.
    public sealed class PeerStatistics
    {
        public TimeSpan SmoothedRoundTrip { get; internal set; }
        public TimeSpan RoundTripVariation { get; internal set; }
        public TimeSpan MinRoundTrip { get; internal set; }
        public double LossRate { get; internal set; }
        public ulong PacketsSent { get; internal set; }
        public ulong PacketsReceived { get; internal set; }
        public ulong PacketsLost { get; internal set; }
        public ulong Retransmissions { get; internal set; }
        public ulong BytesSent { get; internal set; }
        public ulong BytesReceived { get; internal set; }
        public double BytesSentPerSecond { get; internal set; }
        public double BytesReceivedPerSecond { get; internal set; }
        public double MessagesSentPerSecond { get; internal set; }
        public double MessagesReceivedPerSecond { get; internal set; }
        public ulong CongestionWindow { get; internal set; }
        public double SendRate { get; internal set; }
        public ulong BytesInFlight { get; internal set; }
        public ulong QueuedBytes { get; internal set; }
        public ulong QueuedMessages { get; internal set; }
        public ulong SendBufferLimit { get; internal set; }
        public ChannelStatistics[] Channels { get; internal set; }
    }

    // What the last hosting in a pool did: the instance that issued the code
    // (its number in the map) and its region, both null when none did (the
    // hosting failed, none ran yet, or the peer is on one server); the host
    // requests sent, the instances that answered MAXCN, and those that did
    // not answer in time or whose host name did not resolve.
    public sealed class HostingReport
    {
        public int? Instance { get; internal set; }
        public string Region { get; internal set; }
        public int Tries { get; internal set; }
        public int Refused { get; internal set; }
        public int Silent { get; internal set; }

        public override string ToString()
        {
            return (Instance == null ? "no instance" : "instance " + Instance + " (" + Region + ")") + " after " + Tries +
                   " tries (" + Refused + " full, " + Silent + " silent)";
        }
    }

    // What PingPool found for one instance of the pool map: its number,
    // region and "host:port" as the map names them; whether it answered; the
    // requests sent and answers received (asking again included); the round
    // trips of the answers (zero when none came); and, when nothing could be
    // sent to it (its host name did not resolve, say), the exception saying why.
    public sealed class InstancePing
    {
        public int Instance { get; internal set; }
        public string Region { get; internal set; }
        public string Endpoint { get; internal set; }
        public bool Answered { get; internal set; }
        public int Sent { get; internal set; }
        public int Received { get; internal set; }
        public int AskedAgain { get; internal set; }
        public TimeSpan Min { get; internal set; }
        public TimeSpan Average { get; internal set; }
        public TimeSpan Max { get; internal set; }
        public TimeSpan Deviation { get; internal set; }
        public PeerException Error { get; internal set; }

        public override string ToString()
        {
            return "instance " + Instance + " (" + Region + ", " + Endpoint + "): " +
                   (Answered ? Average.TotalMilliseconds.ToString("0.000") + " ms" : Error != null ? Error.Message : "no answer");
        }
    }

    public sealed class Peer : IDisposable
    {
        private readonly PeerHandle handle;
        // Set by Wake, so that an interruption from a stray signal (the runtime
        // uses some) waits on instead of throwing.
        private int wakeAsked;
        // Set by Dispose. No call may start after it; the handle alone cannot
        // say so, as mono's SafeHandle takes new references after Dispose
        // while a call still holds one.
        private int disposed;

        // A peer of the server at "host:port", "[v6]:port" or "v6:port".
        public Peer(string server)
        {
            PeerHandle opened;
            int status = Native.quon_peer_open(Native.Utf8(server, "server"), out opened);
            handle = Opened(status, opened);
        }

        private Peer(PeerHandle opened) { handle = opened; }

        // A peer on a pool: mapText is the pool map itself (not a file name);
        // region names the region to host in, null the nearest one.
        public static Peer FromPool(string mapText, string region = null)
        {
            PeerHandle opened;
            int status = Native.quon_peer_open_pool(Native.Utf8(mapText, "mapText"),
                region == null ? null : Native.Utf8(region, "region"), out opened);
            return new Peer(Opened(status, opened));
        }

        // The open call gives a handle even when it fails; its last error says why.
        private static PeerHandle Opened(int status, PeerHandle opened)
        {
            if (opened == null || opened.IsInvalid)
                throw new PeerMemoryException("no memory for a peer");
            if (status != (int)Status.Ok)
            {
                string message = Native.Text(Native.quon_peer_last_error(opened));
                opened.Dispose();
                throw PeerException.For((Status)status, message);
            }
            return opened;
        }

        // "1.0.0": the version of the library actually loaded.
        public static string LibraryVersion { get { return Native.Text(Native.quon_peer_version()); } }

        // A short English name of a status ("server full").
        public static string StatusText(Status status) { return Native.Text(Native.quon_peer_status_text((int)status)); }

        // Closes the socket, saying bye to a partner; twice is fine. A call
        // under way on another thread is woken and throws
        // ObjectDisposedException; Dispose returns once the bye has left, so a
        // program may exit right after it. Only a call that cannot be woken (a
        // host name still resolving) can hold it, for at most 5 s: the
        // close then follows when that call returns.
        public void Dispose()
        {
            // Closed to new calls first, so the woken one cannot start another wait.
            if (Interlocked.Exchange(ref disposed, 1) == 0)
            {
                bool held = false;
                try { handle.DangerousAddRef(ref held); }
                catch (ObjectDisposedException) { } // released already
                handle.Dispose();
                if (held)
                {
                    Native.quon_peer_wake_held(handle.DangerousGetHandle());
                    handle.DangerousRelease(); // the last reference closes the peer, here or in the woken call
                }
            }
            handle.WaitClosed(CloseWait);
        }

        private static readonly TimeSpan CloseWait = TimeSpan.FromSeconds(5);

        private PeerHandle Open()
        {
            if (Volatile.Read(ref disposed) != 0 || handle.IsClosed)
                throw new ObjectDisposedException("Peer");
            return handle;
        }

        private void Check(int status)
        {
            if (status != (int)Status.Ok)
                throw PeerException.For((Status)status, Native.Text(Native.quon_peer_last_error(Open())));
        }

        private static int Milliseconds(TimeSpan? timeout)
        {
            if (timeout == null)
                return -1;
            double ms = Math.Ceiling(timeout.Value.TotalMilliseconds); // a tiny timeout still waits a little
            return ms <= 0 ? 0 : ms >= int.MaxValue ? int.MaxValue : (int)ms;
        }

        // Runs call(ms) until it ends other than by an interruption nobody asked
        // for, with what is left of timeout; an asked-for one throws.
        private int Waiting(Func<int, int> call, TimeSpan? timeout)
        {
            DateTime? deadline = timeout == null ? (DateTime?)null : DateTime.UtcNow + timeout.Value;
            for (;;)
            {
                // Dispose's wake may be the interruption that brought us here.
                if (Volatile.Read(ref disposed) != 0)
                    throw new ObjectDisposedException("Peer");
                TimeSpan? left = deadline == null ? (TimeSpan?)null : deadline.Value - DateTime.UtcNow;
                int status = call(Milliseconds(left));
                if (status != (int)Status.Interrupted)
                    return status;
                if (Interlocked.Exchange(ref wakeAsked, 0) != 0)
                    throw new PeerInterruptedException("woken");
            }
        }

        // Runs call(buffer, size, out needed) and returns the text it wrote, growing the buffer once if needed.
        private delegate int TextCall(byte[] buffer, UIntPtr size, out UIntPtr needed);

        private string Text(TextCall call)
        {
            byte[] buffer = new byte[128];
            UIntPtr needed;
            int status = call(buffer, (UIntPtr)buffer.Length, out needed);
            if (status == (int)Status.BufferTooSmall && (ulong)needed > (ulong)buffer.Length)
            {
                buffer = new byte[(int)(ulong)needed];
                status = call(buffer, (UIntPtr)buffer.Length, out needed);
            }
            Check(status);
            string text = Native.Text(buffer);
            Array.Clear(buffer, 0, buffer.Length); // it may hold the share code
            return text;
        }

        // Opens a session; returns the code to give the partner.
        public string Host(TimeSpan? timeout = null)
        {
            PeerHandle h = Open();
            return Text((byte[] b, UIntPtr n, out UIntPtr need) =>
            {
                UIntPtr got = UIntPtr.Zero;
                int status = Waiting(ms => Native.quon_peer_host(h, ms, b, n, out got), timeout);
                need = got;
                return status;
            });
        }

        // The code of the session hosted or joined.
        public string ShareCode
        {
            get
            {
                PeerHandle h = Open();
                return Text((byte[] b, UIntPtr n, out UIntPtr need) => Native.quon_peer_share_code(h, b, n, out need));
            }
        }

        // The health check of the whole pool map this Peer was opened on
        // (FromPool): count requests to every instance, interval apart, each
        // waiting up to timeout for its answer; an instance that answered none
        // is asked again, twice at most, before it counts as down. Paced so
        // that a thousand instances answer without loss. The results in map
        // order; throws only when the check cannot run (BadStateException on
        // a Peer of one server).
        public InstancePing[] PingPool(int count = 1, TimeSpan? interval = null, TimeSpan? timeout = null)
        {
            if (count < 1)
                throw new BadInputException("count must be at least 1");
            PeerHandle h = Open();
            int intervalMs = Milliseconds(interval ?? TimeSpan.FromSeconds(1));
            int timeoutMs = Milliseconds(timeout ?? TimeSpan.FromSeconds(2));
            UIntPtr instances;
            int status = Native.quon_peer_ping_pool(h, count, 0, 0, null, UIntPtr.Zero, out instances);
            if (status != (int)Status.BufferTooSmall)
                Check(status);
            var raw = new NativeInstancePing[(int)(ulong)instances];
            Check(Waiting(ms => Native.quon_peer_ping_pool(h, count, intervalMs, timeoutMs, raw, (UIntPtr)raw.Length,
                                                           out instances), null));
            // The strings are the library's until the next call on the handle: copied now.
            var results = new InstancePing[raw.Length];
            for (int i = 0; i < raw.Length; i++)
            {
                string error = Native.Text(raw[i].Error);
                results[i] = new InstancePing
                {
                    Instance = i,
                    Region = Native.Text(raw[i].Region),
                    Endpoint = Native.Text(raw[i].Endpoint),
                    Answered = raw[i].Status == (int)Status.Ok,
                    Sent = raw[i].Sent,
                    Received = raw[i].Received,
                    AskedAgain = raw[i].AskedAgain,
                    Min = TimeSpan.FromTicks((long)(raw[i].MinMs * TimeSpan.TicksPerMillisecond)),
                    Average = TimeSpan.FromTicks((long)(raw[i].AvgMs * TimeSpan.TicksPerMillisecond)),
                    Max = TimeSpan.FromTicks((long)(raw[i].MaxMs * TimeSpan.TicksPerMillisecond)),
                    Deviation = TimeSpan.FromTicks((long)(raw[i].MdevMs * TimeSpan.TicksPerMillisecond)),
                    Error = error.Length == 0 ? null : PeerException.For((Status)raw[i].Status, error),
                };
            }
            return results;
        }

        // The server's address as resolved ("203.0.113.1:7000"); in a pool, the chosen instance's.
        public string Server
        {
            get
            {
                PeerHandle h = Open();
                return Text((byte[] b, UIntPtr n, out UIntPtr need) => Native.quon_peer_server(h, b, n, out need));
            }
        }

        // The last finished hosting in a pool, a failed one too.
        public HostingReport LastHosting
        {
            get
            {
                var report = new NativeHostingReport();
                report.Size = (UIntPtr)Marshal.SizeOf(typeof(NativeHostingReport));
                Check(Native.quon_peer_last_hosting(Open(), ref report));
                return new HostingReport
                {
                    Instance = report.Instance < 0 ? (int?)null : report.Instance,
                    Region = report.Instance < 0 ? null : Native.Text(report.Region),
                    Tries = report.Tries,
                    Refused = report.Refused,
                    Silent = report.Silent,
                };
            }
        }

        // After Host: until a guest joined and answered; after Join: until the host answered.
        public void WaitForPartner(TimeSpan? timeout = null)
        {
            PeerHandle h = Open();
            Check(Waiting(ms => Native.quon_peer_wait_for_partner(h, ms), timeout));
        }

        // Joins the session of shareCode; direct also tries the partner's own address.
        public void Join(string shareCode, bool direct = false, TimeSpan? timeout = null)
        {
            PeerHandle h = Open();
            byte[] code = Native.Utf8(shareCode, "shareCode");
            DateTime? deadline = timeout == null ? (DateTime?)null : DateTime.UtcNow + timeout.Value;
            int status = Native.quon_peer_join(h, code, (int)(direct ? PeerPath.Direct : PeerPath.Relay), Milliseconds(timeout));
            Array.Clear(code, 0, code.Length);
            if (status == (int)Status.Interrupted)
            {
                if (Interlocked.Exchange(ref wakeAsked, 0) != 0)
                    throw new PeerInterruptedException("woken");
                // Joined already: wait for the host's answer.
                TimeSpan? left = deadline == null ? (TimeSpan?)null : deadline.Value - DateTime.UtcNow;
                status = Waiting(ms => Native.quon_peer_wait_for_partner(h, ms), left);
            }
            Check(status);
        }

        // The session's channels by number, 1 to PeerConstants.MaxChannels,
        // channel 0 reliable ordered. Before Host, Join and WaitHandle
        // (BadStateException after them).
        public void SetChannels(params Delivery[] kinds)
        {
            if (kinds == null)
                throw new BadInputException("kinds is null");
            int[] raw = new int[Math.Max(1, kinds.Length)];
            for (int i = 0; i < kinds.Length; i++)
                raw[i] = (int)kinds[i];
            Check(Native.quon_peer_set_channels(Open(), raw, (UIntPtr)kinds.Length));
        }

        // At most bytesPerSecond bytes a second on the wire; 0: only
        // congestion control limits the sending. Any time.
        public void SetRateLimit(ulong bytesPerSecond) { Check(Native.quon_peer_set_rate_limit(Open(), bytesPerSecond)); }

        // Whether the peer asks the local router for a port mapping
        // (NAT-PMP, then UPnP-IGD; the default) and offers the public
        // address it maps to the partner as one more direct path. false
        // stops asking and removes a mapping made. Any time; nothing in the
        // Windows build.
        public void SetPortMapping(bool askRouter) { Check(Native.quon_peer_set_port_mapping(Open(), askRouter ? 1 : 0)); }

        // Sends a message on channel (0: reliable ordered): at most
        // PeerConstants.MaxMessage bytes on a reliable channel, MaxDatagram
        // on an unreliable one. Never blocks; QueueFullException when too
        // much reliable data waits to be acknowledged (wait for Writable).
        public void Send(byte[] data, int channel = 0)
        {
            if (data == null)
                throw new BadInputException("data is null");
            Send(data, 0, data.Length, channel);
        }

        // Sends count bytes of data from offset on channel.
        public void Send(byte[] data, int offset, int count, int channel = 0)
        {
            if (data == null)
                throw new BadInputException("data is null");
            if (offset < 0 || count < 0 || offset > data.Length - count)
                throw new BadInputException("offset and count lie outside data");
            PeerHandle h = Open();
            byte none = 0;
            if (count == 0)
                Check(Native.quon_peer_send_message(h, channel, ref none, UIntPtr.Zero));
            else
                Check(Native.quon_peer_send_message(h, channel, ref data[offset], (UIntPtr)count));
        }

#if !QUON_NO_SPAN
        // Sends the bytes of data on channel, without a copy.
        public void Send(ReadOnlySpan<byte> data, int channel = 0)
        {
            PeerHandle h = Open();
            byte none = 0;
            if (data.IsEmpty)
                Check(Native.quon_peer_send_message(h, channel, ref none, UIntPtr.Zero));
            else
                Check(Native.quon_peer_send_message(h, channel, ref MemoryMarshal.GetReference(data), (UIntPtr)data.Length));
        }
#endif

        // One message from the partner, on any channel, or null when none came within timeout.
        public byte[] Receive(TimeSpan? timeout = null)
        {
            PeerMessage message = ReceiveMessage(timeout);
            return message == null ? null : message.Data;
        }

        // One message and its channel, or null when none came within timeout.
        public PeerMessage ReceiveMessage(TimeSpan? timeout = null)
        {
            PeerHandle h = Open();
            byte[] buffer = new byte[PeerConstants.MaxDatagram + 1];
            UIntPtr size = UIntPtr.Zero;
            int channel = 0;
            int status = Waiting(ms => Native.quon_peer_receive_message(h, buffer, (UIntPtr)buffer.Length, out size,
                                                                        out channel, ms), timeout);
            if (status == (int)Status.BufferTooSmall)
            {
                buffer = new byte[(int)(ulong)size];
                status = Native.quon_peer_receive_message(h, buffer, (UIntPtr)buffer.Length, out size, out channel, 0);
            }
            if (status == (int)Status.Timeout)
                return null;
            Check(status);
            byte[] data = new byte[(int)(ulong)size];
            Array.Copy(buffer, data, data.Length);
            return new PeerMessage { Channel = channel, Data = data };
        }

        // Until the partner acknowledged every reliable message sent so far
        // (before Dispose, say); PeerTimeoutException when timeout passed
        // first. Messages that arrive meanwhile wait for Receive or NextEvent.
        public void WaitUntilAcknowledged(TimeSpan? timeout = null)
        {
            PeerHandle h = Open();
            Check(Waiting(ms => Native.quon_peer_wait_until_acknowledged(h, ms), timeout));
        }

        private static TimeSpan Microseconds(long us) { return TimeSpan.FromTicks(us * 10); }

        // The transport's figures now, with every channel's.
        public PeerStatistics Statistics()
        {
            PeerHandle h = Open();
            var s = new NativeStats();
            s.Size = (UIntPtr)Marshal.SizeOf(typeof(NativeStats));
            Check(Native.quon_peer_statistics(h, ref s));
            var channels = new ChannelStatistics[Math.Max(0, s.Channels)];
            for (int i = 0; i < channels.Length; i++)
            {
                var c = new NativeChannelStats();
                c.Size = (UIntPtr)Marshal.SizeOf(typeof(NativeChannelStats));
                Check(Native.quon_peer_channel_statistics(h, i, ref c));
                channels[i] = new ChannelStatistics
                {
                    Kind = (Delivery)c.Kind,
                    MessagesSent = c.MessagesSent, MessagesReceived = c.MessagesReceived,
                    BytesSent = c.BytesSent, BytesReceived = c.BytesReceived,
                    MessagesSentPerSecond = c.MessagesSentPerSecond, MessagesReceivedPerSecond = c.MessagesReceivedPerSecond,
                    BytesSentPerSecond = c.BytesSentPerSecond, BytesReceivedPerSecond = c.BytesReceivedPerSecond,
                    Retransmissions = c.Retransmissions, Dropped = c.Dropped,
                    QueuedMessages = c.QueuedMessages, QueuedBytes = c.QueuedBytes,
                };
            }
            return new PeerStatistics
            {
                SmoothedRoundTrip = Microseconds(s.SmoothedRoundTripUs),
                RoundTripVariation = Microseconds(s.RoundTripVariationUs),
                MinRoundTrip = Microseconds(s.MinRoundTripUs),
                LossRate = s.LossRate,
                PacketsSent = s.PacketsSent, PacketsReceived = s.PacketsReceived, PacketsLost = s.PacketsLost,
                Retransmissions = s.Retransmissions,
                BytesSent = s.BytesSent, BytesReceived = s.BytesReceived,
                BytesSentPerSecond = s.BytesSentPerSecond, BytesReceivedPerSecond = s.BytesReceivedPerSecond,
                MessagesSentPerSecond = s.MessagesSentPerSecond, MessagesReceivedPerSecond = s.MessagesReceivedPerSecond,
                CongestionWindow = s.CongestionWindow,
                SendRate = s.SendRate,
                BytesInFlight = s.BytesInFlight, QueuedBytes = s.QueuedBytes, QueuedMessages = s.QueuedMessages,
                SendBufferLimit = s.SendBufferLimit,
                Channels = channels,
            };
        }

        // The round trip to the server; PeerTimeoutException when no answer came in time.
        public TimeSpan Ping(TimeSpan? timeout = null)
        {
            PeerHandle h = Open();
            long us = 0;
            Check(Waiting(ms => Native.quon_peer_ping(h, ms, out us), timeout ?? TimeSpan.FromSeconds(2)));
            return TimeSpan.FromTicks(us * 10);
        }

        // The path datagrams to the partner take now.
        public PeerPath Path
        {
            get
            {
                int path;
                Check(Native.quon_peer_path(Open(), out path));
                return (PeerPath)path;
            }
        }

        // Ends the blocking call under way (or the next one) with
        // PeerInterruptedException; the session goes on. Any thread.
        public void Wake()
        {
            Interlocked.Exchange(ref wakeAsked, 1);
            if (!handle.IsClosed)
            {
                try { Native.quon_peer_wake(handle); }
                catch (ObjectDisposedException) { } // closed meanwhile: nothing waits
            }
        }

        // For an event loop of the caller's own: a descriptor on POSIX, an event
        // HANDLE on Windows, readable or signalled while a datagram waits. Stays the peer's.
        public IntPtr WaitHandle
        {
            get
            {
                IntPtr waitOn;
                Check(Native.quon_peer_wait_handle(Open(), out waitOn));
                return waitOn;
            }
        }

        // When Pump must run even if nothing arrives; null when no timer runs.
        public TimeSpan? NextDeadline
        {
            get
            {
                int ms;
                Check(Native.quon_peer_next_deadline_ms(Open(), out ms));
                return ms < 0 ? (TimeSpan?)null : TimeSpan.FromMilliseconds(ms);
            }
        }

        // Reads what the socket holds and runs the timers; never blocks.
        public void Pump() { Check(Native.quon_peer_pump(Open())); }

        // The oldest event, or null when none is waiting. A type this binding
        // does not know (a newer library) throws OtherPeerException; the events
        // after it are still there for the next call.
        public PeerEvent NextEvent()
        {
            PeerHandle h = Open();
            NativeEventEx e = new NativeEventEx();
            e.Size = (UIntPtr)Marshal.SizeOf(typeof(NativeEventEx));
            byte[] text = new byte[PeerConstants.MaxDatagram + 1];
            int status = Native.quon_peer_next_event_ex(h, ref e, text, (UIntPtr)text.Length);
            if (status == (int)Status.BufferTooSmall)
            {
                text = new byte[(int)(ulong)e.TextSize];
                status = Native.quon_peer_next_event_ex(h, ref e, text, (UIntPtr)text.Length);
            }
            Check(status);
            EventType type = (EventType)e.Type;
            if (type == EventType.None)
                return null;
            byte[] raw = new byte[(int)(ulong)e.TextSize];
            Array.Copy(text, raw, raw.Length);
            string words = System.Text.Encoding.UTF8.GetString(raw);
            switch (type)
            {
                case EventType.Hosted: return new PeerEvent { Type = type, Text = words };
                case EventType.Connected: return new PeerEvent { Type = type };
                case EventType.Path: return new PeerEvent { Type = type, Text = words, Path = (PeerPath)e.Path };
                case EventType.PunchGaveUp: return new PeerEvent { Type = type };
                case EventType.Data: return new PeerEvent { Type = type, Data = raw, Channel = e.Channel };
                case EventType.Writable: return new PeerEvent { Type = type };
                case EventType.Pong: return new PeerEvent { Type = type, RoundTrip = TimeSpan.FromTicks(e.RoundTripUs * 10) };
                case EventType.Failed:
                    return new PeerEvent { Type = type, Text = words, Error = PeerException.For((Status)e.Status, words) };
                default:
                    throw new OtherPeerException("event type " + e.Type + " is unknown to this binding (library " +
                                                 LibraryVersion + "); later events are still waiting");
            }
        }
    }
}
