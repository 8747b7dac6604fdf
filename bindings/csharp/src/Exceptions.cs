// One exception class per status of quon_peer.h, all under PeerException,
// named as the Python module names them.

using System;

namespace Quon
{
    // A failure of the peer library; Status is the C status.
    public class PeerException : Exception
    {
        public Status Status { get; private set; }

        public PeerException(Status status, string message) : base(message) { Status = status; }

        // The exception for a status; OtherPeerException for a status this binding does not know.
        public static PeerException For(Status status, string message)
        {
            switch (status)
            {
                case Status.Timeout: return new PeerTimeoutException(message);
                case Status.ServerFull: return new ServerFullException(message);
                case Status.UnknownCode: return new UnknownCodeException(message);
                case Status.NoServerAnswer: return new NoServerAnswerException(message);
                case Status.NobodyJoined: return new NobodyJoinedException(message);
                case Status.PartnerSilent: return new PartnerSilentException(message);
                case Status.PartnerLeft: return new PartnerLeftException(message);
                case Status.AuthenticationFailed: return new PeerAuthenticationException(message);
                case Status.BadInput: return new BadInputException(message);
                case Status.BadState: return new BadStateException(message);
                case Status.NameResolution: return new NameResolutionException(message);
                case Status.SocketError: return new PeerSocketException(message);
                case Status.BufferTooSmall: return new BufferTooSmallException(message);
                case Status.NoMemory: return new PeerMemoryException(message);
                case Status.Interrupted: return new PeerInterruptedException(message);
                case Status.GuessingSuspected: return new GuessingSuspectedException(message);
                case Status.PoolFull: return new PoolFullException(message);
                case Status.NoInstanceAnswered: return new NoInstanceAnsweredException(message);
                case Status.BadPoolMap: return new BadPoolMapException(message);
                case Status.QueueFull: return new QueueFullException(message);
                default: return new OtherPeerException(status, message);
            }
        }
    }

    // A class has one base in C#, and here it is PeerException for all: a
    // timeout is caught as PeerTimeoutException (not System.TimeoutException),
    // bad input as BadInputException (not ArgumentException).

    // The call's own timeout passed; the session goes on.
    public class PeerTimeoutException : PeerException { public PeerTimeoutException(string m) : base(Status.Timeout, m) { } }
    // The server holds its most sessions (MAXCN); try again later.
    public class ServerFullException : PeerException { public ServerFullException(string m) : base(Status.ServerFull, m) { } }
    // No live session has the code (NOKEY).
    public class UnknownCodeException : PeerException { public UnknownCodeException(string m) : base(Status.UnknownCode, m) { } }
    public class NoServerAnswerException : PeerException { public NoServerAnswerException(string m) : base(Status.NoServerAnswer, m) { } }
    // The code lapsed without a guest.
    public class NobodyJoinedException : PeerException { public NobodyJoinedException(string m) : base(Status.NobodyJoined, m) { } }
    public class PartnerSilentException : PeerException { public PartnerSilentException(string m) : base(Status.PartnerSilent, m) { } }
    public class PartnerLeftException : PeerException { public PartnerLeftException(string m) : base(Status.PartnerLeft, m) { } }
    // The partner could not prove that it holds the share code's secret.
    public class PeerAuthenticationException : PeerException { public PeerAuthenticationException(string m) : base(Status.AuthenticationFailed, m) { } }
    // A malformed argument: an address, a code, a datagram too long, a null.
    public class BadInputException : PeerException { public BadInputException(string m) : base(Status.BadInput, m) { } }
    // The call does not fit the session's state (send before joining, ...).
    public class BadStateException : PeerException { public BadStateException(string m) : base(Status.BadState, m) { } }
    public class NameResolutionException : PeerException { public NameResolutionException(string m) : base(Status.NameResolution, m) { } }
    public class PeerSocketException : PeerException { public PeerSocketException(string m) : base(Status.SocketError, m) { } }
    // Handled inside the binding; raised only if a buffer cannot be grown.
    public class BufferTooSmallException : PeerException { public BufferTooSmallException(string m) : base(Status.BufferTooSmall, m) { } }
    public class PeerMemoryException : PeerException { public PeerMemoryException(string m) : base(Status.NoMemory, m) { } }
    public class OtherPeerException : PeerException
    {
        public OtherPeerException(string m) : base(Status.Other, m) { }
        internal OtherPeerException(Status status, string m) : base(status, m) { }
    }
    // Wake() ended a blocking call; the session goes on.
    public class PeerInterruptedException : PeerException { public PeerInterruptedException(string m) : base(Status.Interrupted, m) { } }
    // Too many failed exchanges: someone may be guessing the code; host again.
    public class GuessingSuspectedException : PeerException { public GuessingSuspectedException(string m) : base(Status.GuessingSuspected, m) { } }
    // Every instance of the pool that answered refused (MAXCN).
    public class PoolFullException : PeerException { public PoolFullException(string m) : base(Status.PoolFull, m) { } }
    public class NoInstanceAnsweredException : PeerException { public NoInstanceAnsweredException(string m) : base(Status.NoInstanceAnswered, m) { } }
    // The pool map does not parse; the message names the line.
    public class BadPoolMapException : PeerException { public BadPoolMapException(string m) : base(Status.BadPoolMap, m) { } }
    // Reliable data waiting to be sent or acknowledged would pass the
    // session's bound; nothing was sent: send again after a Writable event.
    public class QueueFullException : PeerException { public QueueFullException(string m) : base(Status.QueueFull, m) { } }
}
