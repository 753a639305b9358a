// A client in 50 lines: joins a match server and moves; once another player moves, fires twice
// at its own feet; prints what the server relays until its own score changes.
// Usage: mono client.exe HOST PORT    Build: mcs -out:client.exe Client.cs MatchTransport.cs
using System;
using MatchTransport;

static class Client
{
    static int Main(string[] args)
    {
        if (args.Length != 2) { Console.Error.WriteLine("usage: client.exe HOST PORT"); return 2; }
        using (var peer = new Peer())
        {
            peer.StartClient();
            peer.Connect(args[0], ushort.Parse(args[1]));
            var move = new PlayerState { Position = new Vector3(10, 0, 10) };
            var shot = new Shot { Origin = new Vector3(10, 0, 10), Direction = new Vector3(0, -1, 0), Reach = 0.0001f };
            int me = -1, fired = 0;
            for (var end = DateTime.UtcNow.AddSeconds(10); DateTime.UtcNow < end;)
            {
                Message message = peer.Receive(100);
                GameMessage game;
                if (message == null || !Game.ReadFromServer(message.Data, out game)) continue;
                if (game.Id == Mt.GAME_ASSIGNED_NUMBER)
                {
                    Console.WriteLine("joined as player {0}", me = game.Slot);
                    peer.Send(Game.WritePlayerState(move), Mt.BEST_EFFORT, 0, Mt.URGENT);
                }
                else if (game.Id == Mt.GAME_PLAYER_STATE)
                {
                    Vector3 at = game.State.Position;
                    Console.WriteLine("player {0} moved to {1:F1} {2:F1} {3:F1}", game.Slot, at.X, at.Y, at.Z);
                    for (; me >= 0 && fired < 2; ++fired) // it lands one unit below
                        peer.Send(Game.WriteFire(shot), Mt.GUARANTEED, 0, Mt.URGENT);
                }
                else if (game.Id == Mt.GAME_FIRE)
                    Console.WriteLine("player {0} fired", game.Shooter);
                else if (game.Id == Mt.GAME_SCORE_UPDATE)
                {
                    Console.WriteLine("player {0} scores {1}", game.Slot, game.Score);
                    if (game.Slot == me) return 0; // leaving the using block tells the server
                }
            }
        }
        return 1;
    }
}
