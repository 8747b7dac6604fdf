// The C interface of libquonpeer (quon_peer.h) as P/Invoke declarations.
//
// One library name for every system: "quonpeer" is quonpeer.dll on Windows;
// mono maps it to libquonpeer.so.1 through Quon.dll.config, .NET through
// NativeLibrary.SetDllImportResolver (docs/csharp.md). Strings cross as
// NUL-terminated UTF-8 byte arrays, written out here, so no marshaller ever
// picks an encoding (ANSI on .NET Framework) or frees the library's own
// const char*. size_t is UIntPtr. No callbacks: ahead-of-time compilers
// (IL2CPP) need none.

using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Quon
{
    // The peer handle: closed once, after the last call that uses it has
    // returned, even when Dispose runs on another thread during a blocking call.
    public sealed class PeerHandle : SafeHandle
    {
        private readonly ManualResetEvent closed = new ManualResetEvent(false);

        public PeerHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        // Until the library has closed the peer (and said bye), at most limit.
        internal bool WaitClosed(TimeSpan limit) { return closed.WaitOne(limit); }

        protected override bool ReleaseHandle()
        {
            Native.quon_peer_close(handle);
            closed.Set();
            return true;
        }
    }

    // quon_peer_event_ex: says its size, so a newer library writes no more than it.
    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeEventEx
    {
        public UIntPtr Size;
        public int Type;
        public int Status;
        public int Path;
        public int Channel;
        public long RoundTripUs;
        public UIntPtr TextSize;
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeStats
    {
        public UIntPtr Size;
        public long SmoothedRoundTripUs, RoundTripVariationUs, MinRoundTripUs;
        public double LossRate;
        public ulong PacketsSent, PacketsReceived, PacketsLost;
        public ulong Retransmissions;
        public ulong BytesSent, BytesReceived;
        public double BytesSentPerSecond, BytesReceivedPerSecond;
        public double MessagesSentPerSecond, MessagesReceivedPerSecond;
        public ulong CongestionWindow;
        public double SendRate;
        public ulong BytesInFlight, QueuedBytes, QueuedMessages, SendBufferLimit;
        public int Channels;
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeChannelStats
    {
        public UIntPtr Size;
        public int Kind;
        public ulong MessagesSent, MessagesReceived;
        public ulong BytesSent, BytesReceived;
        public double MessagesSentPerSecond, MessagesReceivedPerSecond;
        public double BytesSentPerSecond, BytesReceivedPerSecond;
        public ulong Retransmissions, Dropped, QueuedMessages, QueuedBytes;
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeHostingReport
    {
        public UIntPtr Size;
        public int Instance;
        public IntPtr Region;
        public int Tries;
        public int Refused;
        public int Silent;
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeInstancePing
    {
        public int Status;
        public int Sent;
        public int Received;
        public int AskedAgain;
        public double MinMs, AvgMs, MaxMs, MdevMs;
        public IntPtr Region;
        public IntPtr Endpoint;
        public IntPtr Error;
    }

    internal static class Native
    {
        private const string Library = "quonpeer";
        private const CallingConvention Cdecl = CallingConvention.Cdecl;

        [DllImport(Library, CallingConvention = Cdecl)] internal static extern IntPtr quon_peer_version();
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern IntPtr quon_peer_status_text(int status);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_open(byte[] server, out PeerHandle peer);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_open_pool(byte[] mapText, byte[] region, out PeerHandle peer);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern void quon_peer_close(IntPtr peer);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern IntPtr quon_peer_last_error(PeerHandle peer);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_host(PeerHandle peer, int timeoutMs, byte[] code, UIntPtr codeSize, out UIntPtr needed);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_share_code(PeerHandle peer, byte[] code, UIntPtr codeSize, out UIntPtr needed);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_wait_for_partner(PeerHandle peer, int timeoutMs);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_join(PeerHandle peer, byte[] code, int mode, int timeoutMs);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_send(PeerHandle peer, byte[] data, UIntPtr size);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_receive(PeerHandle peer, byte[] buffer, UIntPtr bufferSize, out UIntPtr size, int timeoutMs);
        // data: the first byte of the message, pinned for the call (any byte when size is 0).
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_send_message(PeerHandle peer, int channel, ref byte data, UIntPtr size);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_receive_message(PeerHandle peer, byte[] buffer, UIntPtr bufferSize, out UIntPtr size, out int channel, int timeoutMs);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_set_channels(PeerHandle peer, int[] kinds, UIntPtr count);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_set_rate_limit(PeerHandle peer, ulong bytesPerSecond);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_set_port_mapping(PeerHandle peer, int askRouter);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_wait_until_acknowledged(PeerHandle peer, int timeoutMs);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_statistics(PeerHandle peer, ref NativeStats stats);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_channel_statistics(PeerHandle peer, int channel, ref NativeChannelStats stats);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_ping(PeerHandle peer, int timeoutMs, out long roundTripUs);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_ping_pool(PeerHandle peer, int count, int intervalMs, int timeoutMs, [In, Out] NativeInstancePing[] results, UIntPtr resultsSize, out UIntPtr instances);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_server(PeerHandle peer, byte[] address, UIntPtr addressSize, out UIntPtr needed);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_path(PeerHandle peer, out int path);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_last_hosting(PeerHandle peer, ref NativeHostingReport report);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern void quon_peer_wake(PeerHandle peer);
        // For Dispose, which holds its own reference on a handle already closed to new calls.
        [DllImport(Library, CallingConvention = Cdecl, EntryPoint = "quon_peer_wake")] internal static extern void quon_peer_wake_held(IntPtr peer);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_wait_handle(PeerHandle peer, out IntPtr handle);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_next_deadline_ms(PeerHandle peer, out int ms);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_pump(PeerHandle peer);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int quon_peer_next_event_ex(PeerHandle peer, ref NativeEventEx peerEvent, byte[] text, UIntPtr textSize);

        // A string as the C interface takes it: UTF-8 with a terminating NUL.
        internal static byte[] Utf8(string value, string name)
        {
            if (value == null)
                throw new BadInputException(name + " is null");
            if (value.IndexOf('\0') >= 0)
                throw new BadInputException(name + " contains a NUL character");
            byte[] bytes = new byte[Encoding.UTF8.GetByteCount(value) + 1];
            Encoding.UTF8.GetBytes(value, 0, value.Length, bytes, 0);
            return bytes;
        }

        // A const char* of the library's own, copied up to its NUL; never freed here.
        internal static string Text(IntPtr text)
        {
            if (text == IntPtr.Zero)
                return "";
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0)
                length++;
            byte[] bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }

        // The text a call wrote to a buffer of ours, up to its NUL.
        internal static string Text(byte[] buffer)
        {
            int length = Array.IndexOf(buffer, (byte)0);
            return Encoding.UTF8.GetString(buffer, 0, length < 0 ? buffer.Length : length);
        }
    }
}
