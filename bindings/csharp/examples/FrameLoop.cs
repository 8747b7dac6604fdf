// The peer as a game uses it: once per frame, Pump() and drain NextEvent();
// nothing here ever blocks the frame.
//     mono frameloop.exe host SERVER | mono frameloop.exe join SERVER CODE
// Each side sends its frame number once a second and prints what comes.
//     mcs -r:Quon.dll FrameLoop.cs

using System;
using System.Text;
using System.Threading;
using Quon;

static class FrameLoop
{
    static int Main(string[] args)
    {
        if (args.Length < 2 || (args[0] == "join" && args.Length < 3))
        {
            Console.Error.WriteLine("usage: frameloop.exe host SERVER | frameloop.exe join SERVER CODE");
            return 2;
        }
        using (var peer = new Peer(args[1]))
        {
            // Started with no wait: the timeout only says "under way".
            try
            {
                if (args[0] == "host")
                    peer.Host(TimeSpan.Zero);
                else
                    peer.Join(args[2], false, TimeSpan.Zero);
            }
            catch (PeerTimeoutException) { }

            bool connected = false;
            for (long frame = 0; ; frame++)
            {
                peer.Pump();
                for (PeerEvent e; (e = peer.NextEvent()) != null;)
                {
                    switch (e.Type)
                    {
                        case EventType.Hosted: Console.WriteLine("code: " + e.Text); break;
                        case EventType.Connected: connected = true; Console.WriteLine("connected"); break;
                        case EventType.Path: Console.WriteLine("path: " + e.Path + " via " + e.Text); break;
                        case EventType.Data: Console.WriteLine("partner: " + Encoding.UTF8.GetString(e.Data)); break;
                        case EventType.Failed: Console.WriteLine("ended: " + e.Text); return e.Error is PartnerLeftException ? 0 : 1;
                    }
                }
                if (connected && frame % 60 == 0)
                    peer.Send(Encoding.UTF8.GetBytes("frame " + frame));
                Thread.Sleep(16); // the rest of the frame: render, simulate
            }
        }
    }
}
