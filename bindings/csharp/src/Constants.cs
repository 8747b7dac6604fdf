// The constants of quon_peer.h, for the Quon binding.
// Written by bindings/python/generate_constants.py from quon_peer.h; run it
// again after changing the header, never edit this file.

namespace Quon
{
    public static class PeerConstants
    {
        public const int VersionMajor = 1;
        public const int VersionMinor = 0;
        public const int VersionPatch = 0;
        public const string VersionString = "1.0.0";
        public const int MaxDatagram = 1163;
        public const int MaxMessage = 1048576;
        public const int MaxChannels = 8;
    }

    public enum Status
    {
        Ok = 0,
        Timeout = 1,
        ServerFull = 2,
        UnknownCode = 3,
        NoServerAnswer = 4,
        NobodyJoined = 5,
        PartnerSilent = 6,
        PartnerLeft = 7,
        AuthenticationFailed = 8,
        BadInput = 9,
        BadState = 10,
        NameResolution = 11,
        SocketError = 12,
        BufferTooSmall = 13,
        NoMemory = 14,
        Other = 15,
        Interrupted = 16,
        GuessingSuspected = 17,
        PoolFull = 18,
        NoInstanceAnswered = 19,
        BadPoolMap = 20,
        QueueFull = 21,
    }

    public enum EventType
    {
        None = 0,
        Hosted = 1,
        Connected = 2,
        Path = 3,
        PunchGaveUp = 4,
        Data = 5,
        Pong = 6,
        Failed = 7,
        Writable = 8,
    }

    public enum Delivery
    {
        ReliableOrdered = 0,
        ReliableUnordered = 1,
        UnreliableSequenced = 2,
        Unreliable = 3,
    }

    public enum PeerPath
    {
        Relay = 0,
        Direct = 1,
    }
}
