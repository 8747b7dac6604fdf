// A chat between two terminals, as quon-peer does one:
//     mono chat.exe host SERVER        prints the code for the partner
//     mono chat.exe join SERVER CODE
// Typed lines cross; Ctrl-C (or the end of input) says goodbye.
//     mcs -r:Quon.dll Chat.cs

using System;
using System.Collections.Concurrent;
using System.IO;
using System.Text;
using System.Threading;
using Quon;

static class Chat
{
    static int Main(string[] args)
    {
        if (args.Length < 2 || (args[0] == "host") != (args.Length == 2) || (args[0] != "host" && args[0] != "join"))
        {
            Console.Error.WriteLine("usage: chat.exe host SERVER | chat.exe join SERVER CODE");
            return 2;
        }
        int interrupted = 0;
        try
        {
            using (var peer = new Peer(args[1]))
            {
                // Ctrl-C: end the blocking call; leaving the using block says bye.
                Console.CancelKeyPress += (sender, e) =>
                {
                    e.Cancel = true;
                    Interlocked.Exchange(ref interrupted, 1);
                    peer.Wake();
                };
                try
                {
                    if (args[0] == "host")
                    {
                        Console.Error.WriteLine("code: " + peer.Host());
                        peer.WaitForPartner();
                    }
                    else
                    {
                        peer.Join(args[2]);
                    }
                    Console.Error.WriteLine("connected");
                    // A peer is used by one thread at a time: the typing thread
                    // queues lines, and this one sends them between receives.
                    var typed = new ConcurrentQueue<string>();
                    var typing = new Thread(() =>
                    {
                        for (string line; (line = Console.ReadLine()) != null;)
                        {
                            typed.Enqueue(line);
                            peer.Wake();
                        }
                        typed.Enqueue(null); // end of input: leave
                        peer.Wake();
                    }) { IsBackground = true };
                    typing.Start();
                    // A line comes with its newline, as quon-peer sends it.
                    Stream output = Console.OpenStandardOutput();
                    for (;;)
                    {
                        try
                        {
                            byte[] data = peer.Receive();
                            output.Write(data, 0, data.Length);
                            output.Flush();
                        }
                        catch (PeerInterruptedException)
                        {
                            if (interrupted != 0)
                                throw;
                        }
                        for (string line; typed.TryDequeue(out line);)
                        {
                            if (line == null) // end of input: the lines sent arrive before the bye
                            {
                                try { peer.WaitUntilAcknowledged(TimeSpan.FromSeconds(5)); }
                                catch (PeerException) { }
                                return 0;
                            }
                            peer.Send(Encoding.UTF8.GetBytes(line + "\n"));
                        }
                    }
                }
                catch (PartnerLeftException)
                {
                    Console.Error.WriteLine("partner left");
                    return 0;
                }
                catch (PeerInterruptedException)
                {
                    Console.Error.WriteLine("interrupted: goodbye");
                    return 130;
                }
            }
        }
        catch (PeerException e)
        {
            Console.Error.WriteLine("chat: " + e.Message);
            return 1;
        }
    }
}
