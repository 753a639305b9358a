// The match transport's C API (libmatch_transport.so.1) for C#, through P/Invoke. A thin
// binding: every call goes to the C library, which holds the protocol and the game's message
// layouts; this file only mirrors the C declarations (client/match_transport.h,
// game_wire/game_wire.h), and its test checks every constant and structure size against them.
// Failures throw MatchTransportException with the C API's code and its name.
// Build with the program: mcs -out:client.exe Client.cs MatchTransport.cs
using System;
using System.Runtime.InteropServices;

namespace MatchTransport
{
    /// <summary>The C API's constants.</summary>
    public static class Mt
    {
        public const int OK = 0;
        public const int ERROR_INVALID_ARGUMENT = -1;
        public const int ERROR_NOT_STARTED = -2;
        public const int ERROR_ALREADY_STARTED = -3;
        public const int ERROR_SOCKET = -4;
        public const int ERROR_ADDRESS = -5;
        public const int ERROR_TOKEN = -6;
        public const int ERROR_NOT_CONNECTED = -7;
        public const int ERROR_SEND_REFUSED = -8;
        public const int ERROR_NO_MESSAGE = -9;
        public const int ERROR_OUT_OF_MEMORY = -10;
        public const int ERROR_BUFFER_TOO_SMALL = -11;
        public const int ERROR_INTERNAL = -12;

        public const int BEST_EFFORT = 0;
        public const int BEST_EFFORT_LATEST = 1;
        public const int GUARANTEED = 2;
        public const int GUARANTEED_IN_ORDER = 3;
        public const int GUARANTEED_LATEST = 4;

        public const int URGENT = 0;
        public const int NORMAL = 1;
        public const int BULK = 2;

        public const int CHANNEL_COUNT = 32;

        public const int TIMING_CLASSIC = 0;
        public const int TIMING_RESPONSIVE = 1;

        public const int ID_TIMESTAMP = 12;
        public const int ID_JOIN_ACCEPTED = 13;
        public const int ID_NEW_CONNECTION = 15;
        public const int ID_NO_FREE_SLOTS = 16;
        public const int ID_LEAVE_NOTICE = 17;
        public const int ID_CONNECTION_DROPPED = 18;
        public const int ID_WRONG_PASSWORD = 20;
        public const int ID_PORT_UNREACHABLE = 22;
        public const int ID_FIRST_APPLICATION = 33;
        public const int TIMESTAMP_PREFIX_BYTES = 5;

        public const int GAME_MAP_NAME = 33;
        public const int GAME_PLAYER_STATE = 34;
        public const int GAME_DROPPED = 35;
        public const int GAME_PLAYER_LEFT = 36;
        public const int GAME_PLAYER_PRESENT = 37;
        public const int GAME_FIRE = 38;
        public const int GAME_ASSIGNED_NUMBER = 39;
        public const int GAME_PLAYER_KILLED = 40;
        public const int GAME_PLAYER_HURT = 41;
        public const int GAME_RESPAWN = 42;
        public const int GAME_SCORE_UPDATE = 43;
        public const int GAME_MAX_FIXED_BYTES = 44;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct Address
    {
        public uint Ipv4;  // network byte order
        public ushort Port;

        public override string ToString()
        {
            var text = new byte[16];
            Native.mt_address_to_text(ref this, text, (UIntPtr)text.Length);
            return System.Text.Encoding.ASCII.GetString(text).TrimEnd('\0') + ":" + Port;
        }
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct ConnectionStats
    {
        public int RoundTripAverageMs, RoundTripLastMs, RoundTripLowestMs;
        public uint ConnectionAgeMs;
        public double ResendRatio;
        public uint EnvelopesSent, EnvelopesResent, EnvelopesReceived, DatagramsSent;
        public ulong BytesSent, BytesReceived;
        public int AwaitingAcknowledgement, QueuedForSending;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct Vector3
    {
        public float X, Y, Z;
        public Vector3(float x, float y, float z) { X = x; Y = y; Z = z; }
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct PlayerState
    {
        public Vector3 Position, StateVector2, StateVector3;
        public byte StateFlags;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct Shot
    {
        public Vector3 Origin, Direction;
        public float Reach;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct Damage
    {
        public int Victim, Shooter, ProjectileSlot, DirectHit;
    }

    /// <summary>mt_game_message: only the fields of its kind are set.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct GameMessage
    {
        public byte Id, HasTime;
        public uint TimeMs;
        public int Slot;
        public byte JoinAnnouncement;
        public int Shooter;
        public uint ProjectileSlot;
        public int Health;
        public byte DirectHit;
        public int Damage, Score;
        public PlayerState State;
        public Shot Shot;
        public Vector3 BlastOffset;
        public uint MapNameOffset, MapNameLength;
    }

    public class MatchTransportException : Exception
    {
        public readonly int Code;
        public readonly string Name;

        public MatchTransportException(int code, string call)
            : base(call + ": " + Native.ResultName(code))
        {
            Code = code;
            Name = Native.ResultName(code);
        }
    }

    /// <summary>The C functions, as the library exports them.</summary>
    public static class Native
    {
        public const string Library = "libmatch_transport.so.1";

        [DllImport(Library)] public static extern uint mt_version();
        [DllImport(Library)] public static extern IntPtr mt_version_string();
        [DllImport(Library)] public static extern IntPtr mt_result_name(int result);
        [DllImport(Library)] public static extern int mt_address_to_text(ref Address address, byte[] buffer, UIntPtr capacity);
        [DllImport(Library)] public static extern IntPtr mt_peer_create();
        [DllImport(Library)] public static extern void mt_peer_destroy(IntPtr peer);
        [DllImport(Library)] public static extern int mt_peer_set_timing_profile(IntPtr peer, int profile);
        [DllImport(Library)] public static extern int mt_peer_start_client(IntPtr peer, ushort localPort);
        [DllImport(Library)] public static extern int mt_peer_start_server(IntPtr peer, ushort port, ushort maxConnections, byte[] password, int passwordLength);
        [DllImport(Library)] public static extern ushort mt_peer_local_port(IntPtr peer);
        [DllImport(Library)] public static extern int mt_peer_connect(IntPtr peer, string host, ushort port, byte[] password, int passwordLength);
        [DllImport(Library)] public static extern int mt_peer_connect_with_token(IntPtr peer, byte[] token, UIntPtr tokenLength, byte[] password, int passwordLength);
        [DllImport(Library)] public static extern int mt_peer_send(IntPtr peer, byte[] bytes, int length, int delivery, byte channel, int priority, IntPtr target);
        [DllImport(Library)] public static extern int mt_peer_send(IntPtr peer, byte[] bytes, int length, int delivery, byte channel, int priority, ref Address target);
        [DllImport(Library)] public static extern int mt_peer_receive(IntPtr peer, uint timeoutMs, out IntPtr message);
        [DllImport(Library)] public static extern IntPtr mt_message_data(IntPtr message);
        [DllImport(Library)] public static extern int mt_message_length(IntPtr message);
        [DllImport(Library)] public static extern int mt_message_id(IntPtr message);
        [DllImport(Library)] public static extern int mt_message_sender(IntPtr message, out Address sender);
        [DllImport(Library)] public static extern void mt_message_release(IntPtr message);
        [DllImport(Library)] public static extern int mt_peer_connections(IntPtr peer, [Out] Address[] list, uint capacity, out uint count);
        [DllImport(Library)] public static extern int mt_peer_disconnect(IntPtr peer, IntPtr remote, int notify);
        [DllImport(Library)] public static extern int mt_peer_stop(IntPtr peer);
        [DllImport(Library)] public static extern int mt_peer_connection_stats(IntPtr peer, ref Address remote, out ConnectionStats stats);

        [DllImport(Library)] public static extern int mt_game_write_player_state(byte[] output, UIntPtr capacity, int hasTime, uint timeMs, ref PlayerState state);
        [DllImport(Library)] public static extern int mt_game_write_fire(byte[] output, UIntPtr capacity, int hasTime, uint timeMs, ref Shot shot);
        [DllImport(Library)] public static extern int mt_game_write_respawn(byte[] output, UIntPtr capacity);
        [DllImport(Library)] public static extern int mt_game_read_from_server(byte[] bytes, UIntPtr length, out GameMessage message);
        [DllImport(Library)] public static extern int mt_game_read_from_player(byte[] bytes, UIntPtr length, out GameMessage message);

        public static string ResultName(int code) { return Marshal.PtrToStringAnsi(mt_result_name(code)); }
        public static string Version() { return Marshal.PtrToStringAnsi(mt_version_string()); }

        internal static void Check(int result, string call)
        {
            if (result != Mt.OK) throw new MatchTransportException(result, call);
        }
    }

    /// <summary>A received message: its identifier (behind any time stamp), bytes and sender.</summary>
    public class Message
    {
        public int Id;
        public byte[] Data;
        public Address Sender;
    }

    /// <summary>mt_peer: one endpoint of the transport; Dispose stops and frees it.</summary>
    public sealed class Peer : IDisposable
    {
        IntPtr handle;

        public Peer()
        {
            handle = Native.mt_peer_create();
            if (handle == IntPtr.Zero) throw new MatchTransportException(Mt.ERROR_OUT_OF_MEMORY, "mt_peer_create");
        }

        public void Dispose()
        {
            if (handle != IntPtr.Zero) Native.mt_peer_destroy(handle);
            handle = IntPtr.Zero;
            GC.SuppressFinalize(this);
        }

        ~Peer() { Dispose(); }

        static readonly byte[] None = new byte[0];

        public void SetTimingProfile(int profile) { Native.Check(Native.mt_peer_set_timing_profile(handle, profile), "mt_peer_set_timing_profile"); }
        public void StartClient(ushort localPort = 0) { Native.Check(Native.mt_peer_start_client(handle, localPort), "mt_peer_start_client"); }
        public void StartServer(ushort port, ushort maxConnections, byte[] password = null)
        {
            password = password ?? None;
            Native.Check(Native.mt_peer_start_server(handle, port, maxConnections, password, password.Length), "mt_peer_start_server");
        }
        public ushort LocalPort { get { return Native.mt_peer_local_port(handle); } }
        public void Connect(string host, ushort port, byte[] password = null)
        {
            password = password ?? None;
            Native.Check(Native.mt_peer_connect(handle, host, port, password, password.Length), "mt_peer_connect");
        }
        public void ConnectWithToken(byte[] token, byte[] password = null)
        {
            password = password ?? None;
            Native.Check(Native.mt_peer_connect_with_token(handle, token, (UIntPtr)token.Length, password, password.Length), "mt_peer_connect_with_token");
        }
        /// <summary>Queues data for every connection (a client's server).</summary>
        public void Send(byte[] data, int delivery, int channel, int priority)
        {
            Native.Check(Native.mt_peer_send(handle, data, data.Length, delivery, (byte)channel, priority, IntPtr.Zero), "mt_peer_send");
        }
        public void SendTo(Address target, byte[] data, int delivery, int channel, int priority)
        {
            Native.Check(Native.mt_peer_send(handle, data, data.Length, delivery, (byte)channel, priority, ref target), "mt_peer_send");
        }
        /// <summary>The next message, waiting up to timeoutMs for one; null when none came.</summary>
        public Message Receive(uint timeoutMs)
        {
            IntPtr message;
            int result = Native.mt_peer_receive(handle, timeoutMs, out message);
            if (result == Mt.ERROR_NO_MESSAGE) return null;
            Native.Check(result, "mt_peer_receive");
            try
            {
                var received = new Message { Id = Native.mt_message_id(message), Data = new byte[Native.mt_message_length(message)] };
                if (received.Data.Length > 0) Marshal.Copy(Native.mt_message_data(message), received.Data, 0, received.Data.Length);
                Native.mt_message_sender(message, out received.Sender);
                return received;
            }
            finally
            {
                Native.mt_message_release(message);
            }
        }
        public Address[] Connections()
        {
            uint count;
            Native.Check(Native.mt_peer_connections(handle, null, 0, out count), "mt_peer_connections");
            var list = new Address[count];
            Native.Check(Native.mt_peer_connections(handle, list, count, out count), "mt_peer_connections");
            return list;
        }
        public void DisconnectAll(bool notify = true) { Native.Check(Native.mt_peer_disconnect(handle, IntPtr.Zero, notify ? 1 : 0), "mt_peer_disconnect"); }
        public void Stop() { Native.Check(Native.mt_peer_stop(handle), "mt_peer_stop"); }
        public ConnectionStats Stats(Address remote)
        {
            ConnectionStats stats;
            Native.Check(Native.mt_peer_connection_stats(handle, ref remote, out stats), "mt_peer_connection_stats");
            return stats;
        }
    }

    /// <summary>The game's messages, as the C library writes and reads them.</summary>
    public static class Game
    {
        static byte[] Written(int length, byte[] buffer, string call)
        {
            if (length < 0) throw new MatchTransportException(length, call);
            Array.Resize(ref buffer, length);
            return buffer;
        }

        public static byte[] WritePlayerState(PlayerState state, uint? timeMs = null)
        {
            var buffer = new byte[Mt.GAME_MAX_FIXED_BYTES];
            return Written(Native.mt_game_write_player_state(buffer, (UIntPtr)buffer.Length, timeMs.HasValue ? 1 : 0, timeMs ?? 0, ref state), buffer, "mt_game_write_player_state");
        }

        public static byte[] WriteFire(Shot shot, uint? timeMs = null)
        {
            var buffer = new byte[Mt.GAME_MAX_FIXED_BYTES];
            return Written(Native.mt_game_write_fire(buffer, (UIntPtr)buffer.Length, timeMs.HasValue ? 1 : 0, timeMs ?? 0, ref shot), buffer, "mt_game_write_fire");
        }

        public static byte[] WriteRespawn()
        {
            var buffer = new byte[Mt.GAME_MAX_FIXED_BYTES];
            return Written(Native.mt_game_write_respawn(buffer, (UIntPtr)buffer.Length), buffer, "mt_game_write_respawn");
        }

        /// <summary>A message the server sends, read; false for anything else.</summary>
        public static bool ReadFromServer(byte[] data, out GameMessage message)
        {
            return Native.mt_game_read_from_server(data, (UIntPtr)data.Length, out message) == Mt.OK;
        }

        public static bool ReadFromPlayer(byte[] data, out GameMessage message)
        {
            return Native.mt_game_read_from_player(data, (UIntPtr)data.Length, out message) == Mt.OK;
        }

        /// <summary>The map's name in a MapName message read from data.</summary>
        public static string MapName(byte[] data, GameMessage message)
        {
            return System.Text.Encoding.UTF8.GetString(data, (int)message.MapNameOffset, (int)message.MapNameLength);
        }
    }
}
