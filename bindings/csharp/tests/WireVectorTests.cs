// Every known-answer vector of client/tests/vectors/wire.txt through the
// binding: Quon.WireFormat.Vector gives the bytes the table expects. The
// table was computed from the written format (scripts/wireVectors.py), so a
// change of byte order or layout fails here. A plain console program: exits
// 1 when a vector fails.
//     mono WireVectorTests.exe   (QUON_WIRE_VECTORS: the table's path)

using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Text;
using Quon;

static class WireVectorTests
{
    static string Hex(byte[] bytes)
    {
        var s = new StringBuilder();
        foreach (byte b in bytes)
            s.Append(b.ToString("x2"));
        return s.ToString();
    }

    static int Main()
    {
        string table = Environment.GetEnvironmentVariable("QUON_WIRE_VECTORS");
        string[] kinds = { "sealed", "offer", "answer", "confirm", "keys", "keepAlive", "punch", "punchAck",
                           "candidates", "fallback", "bye", "move", "moved", "transport" };
        var seen = new HashSet<string>();
        int passed = 0, failed = 0;
        string[] lines = File.ReadAllLines(table);
        for (int i = 0; i < lines.Length; i++)
        {
            string line = lines[i];
            if (line.Length == 0 || line.StartsWith("#"))
                continue;
            string[] fields = line.Split(' ');
            string expect = fields.Single(f => f.StartsWith("expect=")).Substring("expect=".Length);
            string vector = string.Join(" ", fields.Where(f => !f.StartsWith("expect=")).ToArray());
            seen.Add(fields[0]);
            string got;
            try { got = Hex(WireFormat.Vector(vector)); }
            catch (PeerException e) { got = "(" + e.GetType().Name + ": " + e.Message + ")"; }
            if (got == expect)
            {
                passed++;
                continue;
            }
            failed++;
            Console.WriteLine("FAILED: wire.txt line {0} ({1})\n  expected {2}\n  got      {3}", i + 1, fields[0], expect, got);
        }
        foreach (string kind in kinds.Where(k => !seen.Contains(k)))
        {
            failed++;
            Console.WriteLine("FAILED: no {0} vector in the table", kind);
        }
        bool refused = false;
        try { WireFormat.Vector("sealed key=00 counter=1 plain=00"); }
        catch (BadInputException) { refused = true; }
        if (refused) passed++; else { failed++; Console.WriteLine("FAILED: a 1-byte key was taken"); }
        Console.WriteLine("{0} passed, {1} failed", passed, failed);
        return failed == 0 ? 0 : 1;
    }
}
