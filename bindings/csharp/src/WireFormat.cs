// The wire format's known-answer vectors, computed by the C library
// (quon_peer_wire_vector): for checking that format
// (client/tests/vectors/wire.txt) only, never for talking to a partner.

using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Quon
{
    public static class WireFormat
    {
        [DllImport("quonpeer", CallingConvention = CallingConvention.Cdecl)]
        private static extern int quon_peer_wire_vector(byte[] vector, byte[] output, UIntPtr outputSize, out UIntPtr needed);

        // The bytes of one vector: a line of the table without its expect=
        // field. Every key, counter and scalar comes from its text, and no
        // session is touched. BadInputException for a kind, field or value
        // the library does not know.
        public static byte[] Vector(string text)
        {
            byte[] encoded = Encoding.UTF8.GetBytes(text + "\0");
            UIntPtr needed;
            int status = quon_peer_wire_vector(encoded, null, UIntPtr.Zero, out needed);
            if (status == (int)Status.BufferTooSmall)
            {
                var output = new byte[(int)needed.ToUInt64()];
                status = quon_peer_wire_vector(encoded, output, new UIntPtr((ulong)output.Length), out needed);
                if (status == (int)Status.Ok)
                    return output;
            }
            if (status == (int)Status.Ok)
                return new byte[0];
            throw PeerException.For((Status)status, "wire vector refused: " + text);
        }
    }
}
