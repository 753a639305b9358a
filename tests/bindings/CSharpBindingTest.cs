// The C# binding: its constants and structures against the C headers, and a game against the
// real match server. Usage: mono test.exe MATCH_SERVER C_LAYOUTS SOURCE_DIR (exit status 0: passed)
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using System.Threading;
using MatchTransport;

static class CSharpBindingTest
{
    static int failures;

    static void Expect(bool condition, string what)
    {
        if (condition) return;
        ++failures;
        Console.WriteLine("FAILED: " + what);
    }

    static int Main(string[] args)
    {
        string server = args[0], layouts = args[1], source = args[2];

        // Every constant of the headers, with the binding's value: MT_X is Mt.X.
        foreach (var header in new[] { "client/match_transport.h", "game_wire/game_wire.h" })
        {
            string text = File.ReadAllText(Path.Combine(source, header));
            int found = 0;
            foreach (Match m in Regex.Matches(text, @"#define (MT_\w+) (-?\d+)\b|^\s+(MT_\w+) = (-?\d+)", RegexOptions.Multiline))
            {
                string name = m.Groups[1].Success ? m.Groups[1].Value : m.Groups[3].Value;
                int value = int.Parse(m.Groups[2].Success ? m.Groups[2].Value : m.Groups[4].Value);
                var field = typeof(Mt).GetField(name.Substring(3));
                Expect(field != null && (int)field.GetValue(null) == value, name + " = " + value);
                ++found;
            }
            Expect(found > 10, "constants found in " + header);
        }
        string version = File.ReadAllText(Path.Combine(source, "client/match_transport_version.h"));
        var parts = new List<string>();
        foreach (var part in new[] { "MAJOR", "MINOR", "PATCH" })
            parts.Add(Regex.Match(version, "VERSION_" + part + @" (\d+)").Groups[1].Value);
        Expect(Native.Version() == string.Join(".", parts), "the library's version");

        // Every structure the size the C compiler gives it.
        var mirrors = new Dictionary<string, Type> {
            { "mt_address", typeof(Address) }, { "mt_connection_stats", typeof(ConnectionStats) },
            { "mt_vector3", typeof(Vector3) }, { "mt_player_state", typeof(PlayerState) },
            { "mt_shot", typeof(Shot) }, { "mt_damage", typeof(Damage) },
            { "mt_game_message", typeof(GameMessage) } };
        var run = Process.Start(new ProcessStartInfo(layouts) { RedirectStandardOutput = true, UseShellExecute = false });
        string sizes = run.StandardOutput.ReadToEnd();
        run.WaitForExit();
        foreach (var line in sizes.Split(new[] { '\n' }, StringSplitOptions.RemoveEmptyEntries))
        {
            var fields = line.Split(' ');
            Expect(Marshal.SizeOf(mirrors[fields[0]]) == int.Parse(fields[1]),
                   fields[0] + ": " + Marshal.SizeOf(mirrors[fields[0]]) + " bytes in C#, " + fields[1] + " in C");
        }

        // The game's messages go through the library both ways.
        GameMessage read;
        var shot = new Shot { Origin = new Vector3(1, 2, 3), Direction = new Vector3(0, 0, 1), Reach = 0.5f };
        Expect(Game.ReadFromPlayer(Game.WriteFire(shot, 77), out read) && read.Id == Mt.GAME_FIRE &&
               read.TimeMs == 77 && read.Shot.Reach == 0.5f, "a shot reads back");
        Expect(!Game.ReadFromServer(new byte[] { 33, 97 }, out read), "a map name without its 0 is refused");

        // Failures throw with the C API's name.
        try
        {
            using (var idle = new Peer()) idle.Connect("127.0.0.1", 1);
            Expect(false, "connect before start throws");
        }
        catch (MatchTransportException error)
        {
            Expect(error.Name == "MT_ERROR_NOT_STARTED", "connect before start: " + error.Name);
        }

        // The real server: join, get the welcome, move, ask to respawn, see the figures, leave.
        string scratch = Path.Combine(Path.GetTempPath(), "csharp-binding-" + Process.GetCurrentProcess().Id);
        Directory.CreateDirectory(scratch);
        var probe = new UdpClient(new IPEndPoint(IPAddress.Loopback, 0));
        int port = ((IPEndPoint)probe.Client.LocalEndPoint).Port;
        probe.Close();
        File.WriteAllText(Path.Combine(scratch, "config.xml"),
                          "<server>\n  <map>binding</map>\n  <port>" + port + "</port>\n</server>\n");
        string log = Path.Combine(scratch, "server.log");
        var start = new ProcessStartInfo("/bin/sh", "-c 'exec \"" + server + "\" > server.log 2>&1'")
            { WorkingDirectory = scratch, UseShellExecute = false };
        var matchServer = Process.Start(start);
        try
        {
            var deadline = DateTime.UtcNow.AddSeconds(10);
            Func<string> logText = () => File.Exists(log) ? File.ReadAllText(log) : "";
            while (!logText().Contains("Server started") && DateTime.UtcNow < deadline) Thread.Sleep(50);
            using (var peer = new Peer())
            {
                peer.SetTimingProfile(Mt.TIMING_RESPONSIVE);
                peer.StartClient();
                peer.Connect("127.0.0.1", (ushort)port);
                Address? serverAddress = null;
                string mapName = null;
                int slot = -1;
                while ((mapName == null || slot < 0) && DateTime.UtcNow < deadline)
                {
                    Message message = peer.Receive(100);
                    if (message == null) continue;
                    if (message.Id == Mt.ID_JOIN_ACCEPTED) serverAddress = message.Sender;
                    if (!Game.ReadFromServer(message.Data, out read)) continue;
                    if (read.Id == Mt.GAME_MAP_NAME) mapName = Game.MapName(message.Data, read);
                    if (read.Id == Mt.GAME_ASSIGNED_NUMBER) slot = read.Slot;
                }
                Expect(serverAddress.HasValue && serverAddress.Value.Port == port, "joined the server");
                Expect(mapName == "binding", "the map's name: " + mapName);
                Expect(slot == 0, "player 0");
                peer.Send(Game.WritePlayerState(new PlayerState { Position = new Vector3(1, 0, 1) }), Mt.BEST_EFFORT, 0, Mt.URGENT);
                peer.Send(Game.WriteRespawn(), Mt.GUARANTEED, 0, Mt.NORMAL);
                Expect(peer.Connections().Length == 1, "one connection");
                if (serverAddress.HasValue)
                {
                    ConnectionStats stats = peer.Stats(serverAddress.Value);
                    Expect(stats.BytesSent > 0 && stats.BytesReceived > 0, "figures");
                }
            }
            while (!logText().Contains("Connection lost to player 0") && DateTime.UtcNow < deadline) Thread.Sleep(50);
            Expect(logText().Contains("Connection lost to player 0"), "the server saw us leave");
            if (failures > 0) Console.WriteLine(logText());
        }
        finally
        {
            Process.Start("kill", matchServer.Id.ToString()).WaitForExit();
            matchServer.WaitForExit(10000);
            Directory.Delete(scratch, true);
        }
        Console.WriteLine("C# binding: " + (failures == 0 ? "passed" : failures + " failed"));
        return failures == 0 ? 0 : 1;
    }
}
