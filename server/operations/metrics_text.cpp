/*
 * Renders one status snapshot and the figures read at request time as a Prometheus text page.
 * renderMetrics walks the families in a fixed order and hands the larger groups to the write
 * functions, which append to one shared MetricsWriter. The text is built strictly front to back,
 * so a family's header has to be written before its samples, and its samples before the next
 * family. Figures held in an empty optional leave out their whole family, header included.
 */
#include "server/operations/metrics_text.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "server/operations/tallying_transport.h"

namespace {

// Label values may hold any text; the format escapes these three.
std::string escapeLabel(const std::string& value) {
    std::string escaped;
    for (const char c : value) {
        // A raw quote would end the value early and a raw newline would end the sample's line. The
        // backslash is doubled so that it isn't read as the start of an escape: a\b becomes a\\b.
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// The shortest text that reads back as the same double: 0.0005, not 0.00050000000000000001.
std::string number(double value) {
    char text[32];
    // 15 digits are enough for values such as 0.1, which prints as 0.1. One third doesn't read
    // back at 15 digits but does at 16, and 17 suffice for any finite double, so the last round
    // needs no check. The longest such text has 24 characters and fits the buffer.
    for (int precision = 15; precision <= 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, value);
        if (std::strtod(text, nullptr) == value) {
            break;
        }
    }
    return text;
}

// Counts have their own overload because a double can't hold every whole number above 2^53. A
// plain int would be ambiguous between the two overloads, so callers pass an exact std::uint64_t
// or a double.
std::string number(std::uint64_t value) {
    return std::to_string(value);
}

// Collects the page in one string that is only appended to. It doesn't check the order of calls:
// the caller has to start a family before writing its samples and must not return to an earlier
// family.
class MetricsWriter {
public:
    // Starts a family: its help and type lines.
    void family(const char* name, const char* type, const char* help) {
        // The help is copied unescaped, so it has to stay on one line and hold no backslash.
        text += "# HELP ";
        text += name;
        text += ' ';
        text += help;
        text += "\n# TYPE ";
        text += name;
        text += ' ';
        text += type;
        text += '\n';
    }

    // Writes one line, such as name{direction="in"} 42, or name 42 without labels. Only label
    // values are escaped; names and label keys are taken as they are.
    template <typename Value>
    void sample(const char* name, Value value,
                std::initializer_list<std::pair<const char*, std::string>> labels = {}) {
        text += name;
        if (labels.size() > 0) {
            text += '{';
            // Empty before the first label and a comma from then on, so no comma trails.
            const char* separator = "";
            for (const auto& [label, labelValue] : labels) {
                text += separator;
                text += label;
                text += "=\"";
                text += escapeLabel(labelValue);
                text += '"';
                separator = ",";
            }
            text += '}';
        }
        text += ' ';
        text += number(value);
        text += '\n';
    }

    // For a family with exactly one sample and no labels; families split by label call family once
    // and then sample for each value.
    template <typename Value>
    void single(const char* name, const char* type, const char* help, Value value) {
        family(name, type, help);
        sample(name, value);
    }

    std::string text;
};

void writeDrops(MetricsWriter& out, const DeliveryDropCounts& drops) {
    constexpr const char* name = "match_server_delivery_drops_total";
    out.family(name, "counter",
               "Envelopes or datagrams the delivery layers dropped since the server started, by "
               "reason.");
    const std::pair<const char*, std::uint32_t> byReason[] = {
        {"malformed_datagram", drops.malformedDatagrams},
        {"bad_number", drops.badNumbers},
        {"digest_failure", drops.digestFailures},
        {"duplicate", drops.duplicates},
        {"late_in_order_repeat", drops.lateInOrderRepeats},
        {"stale_latest", drops.staleLatest},
        {"bad_split_piece", drops.badSplitPieces},
        {"evicted_split_piece", drops.evictedSplitPieces},
        {"dropped_held_message", drops.droppedHeldMessages},
    };
    // Reasons with a count of zero are written too, so each series exists from the first page on.
    // The braces widen the 32-bit count to the type number expects.
    for (const auto& [reason, count] : byReason) {
        out.sample(name, std::uint64_t{count}, {{"reason", reason}});
    }
}

void writeSecure(MetricsWriter& out, const SecureFigures& secure) {
    out.single("match_server_secure_sessions", "gauge", "Secure sessions open now.",
               secure.sessions);
    out.single("match_server_secure_moves_total", "counter",
               "Secure sessions moved to their client's new address since the server started.",
               secure.moves);
    constexpr const char* name = "match_server_secure_drops_total";
    out.family(name, "counter",
               "Datagrams secure mode dropped unanswered since the server started, by reason.");
    // The labels and counts come from secureDropReasons, so the reasons shown here follow its
    // list.
    for (const SecureDropReason& reason : secureDropReasons(secure.drops)) {
        out.sample(name, reason.count, {{"reason", reason.label}});
    }
}

void writeTraffic(MetricsWriter& out, const TrafficFigures& traffic) {
    out.family("match_server_datagrams_total", "counter",
               "UDP datagrams through the server's socket since it started.");
    // Both directions are samples of one family, told apart by the label, so the header is written
    // once for the two.
    out.sample("match_server_datagrams_total", traffic.datagramsIn, {{"direction", "in"}});
    out.sample("match_server_datagrams_total", traffic.datagramsOut, {{"direction", "out"}});
    out.family("match_server_bytes_total", "counter",
               "UDP payload bytes through the server's socket since it started.");
    out.sample("match_server_bytes_total", traffic.bytesIn, {{"direction", "in"}});
    out.sample("match_server_bytes_total", traffic.bytesOut, {{"direction", "out"}});
}

void writeLoop(MetricsWriter& out, const LoopFigures& loop) {
    constexpr const char* name = "match_server_loop_pass_duration_seconds";
    out.family(name, "histogram",
               "Duration of each pass of the main loop that stepped the world, from its waking to "
               "the end of its work.");
    // The format wants each bucket to count all passes up to its bound, while LoopFigures keeps
    // them apart. Buckets of 3, 2 and 0 passes are therefore written as 3, 5 and 5.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < LoopFigures::BucketCount; ++i) {
        cumulative += loop.buckets[i];
        out.sample("match_server_loop_pass_duration_seconds_bucket", cumulative,
                   {{"le", number(LoopFigures::BucketBounds[i])}});
    }
    // Uses the total, which also holds the passes slower than the last bound. It has to equal the
    // _count sample below, and does because both print the same field.
    out.sample("match_server_loop_pass_duration_seconds_bucket", loop.passes, {{"le", "+Inf"}});
    out.sample("match_server_loop_pass_duration_seconds_sum", loop.durationSumSeconds);
    out.sample("match_server_loop_pass_duration_seconds_count", loop.passes);
    // Before the first pass there is no age to give, and a 0 would read as a pass that has just
    // ended.
    if (loop.secondsSinceLastPass) {
        out.single("match_server_loop_seconds_since_last_pass", "gauge",
                   "Seconds since the main loop last finished a pass; it grows while the loop is "
                   "stuck.",
                   *loop.secondsSinceLastPass);
    }
}

void writeProcess(MetricsWriter& out, const ProcessFigures& process) {
    // Each figure is tested on its own, so one that could not be read leaves out its family
    // without affecting the others.
    if (process.cpuSeconds) {
        out.single("process_cpu_seconds_total", "counter",
                   "User and system CPU time spent in seconds.", *process.cpuSeconds);
    }
    if (process.residentBytes) {
        out.single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                   *process.residentBytes);
    }
    if (process.virtualBytes) {
        out.single("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                   *process.virtualBytes);
    }
    if (process.startTimeSeconds) {
        out.single("process_start_time_seconds", "gauge",
                   "Start time of the process since the Unix epoch in seconds.",
                   *process.startTimeSeconds);
    }
    if (process.openDescriptors) {
        out.single("process_open_fds", "gauge", "Number of open file descriptors.",
                   *process.openDescriptors);
    }
    if (process.maxDescriptors) {
        out.single("process_max_fds", "gauge", "Maximum number of open file descriptors.",
                   *process.maxDescriptors);
    }
}

}  // namespace

std::string renderMetrics(const ServerStatus& status, const RuntimeFigures& runtime) {
    MetricsWriter out;
    out.family("match_server_build_info", "gauge", "The server's version, as a label.");
    // The value is a constant 1; the information is in the label.
    out.sample("match_server_build_info", std::uint64_t{1}, {{"version", status.version}});
    out.single("match_server_players_connected", "gauge", "Players holding a slot.",
               std::uint64_t{status.players.size()});
    out.single("match_server_joins_total", "counter", "Connections the transport announced.",
               status.joins);
    out.single("match_server_leaves_total", "counter", "Players that said goodbye.", status.leaves);
    out.single("match_server_losses_total", "counter",
               "Connections the transport dropped for silence.", status.losses);

    // By slot, not by address: a slot is one of a few, an address new with every connection.
    out.family("match_server_player_round_trip_seconds", "gauge",
               "Average round trip of the connection of the player in each slot; a player without "
               "a measured round trip yet is left out.");
    for (const PlayerStatus& player : status.players) {
        // A negative round trip marks one not measured yet. Zero is a valid measurement and is
        // written; 45 ms becomes 0.045.
        if (player.roundTripMs >= 0) {
            out.sample("match_server_player_round_trip_seconds",
                       static_cast<double>(player.roundTripMs) / 1000.0,
                       {{"slot", std::to_string(player.slot)}});
        }
    }
    out.single("match_server_resend_ratio", "gauge",
               "Envelopes resent per envelope sent, averaged over the open connections.",
               status.resendRatio);
    writeTraffic(out, status.traffic);

    out.family("match_server_messages_handled_total", "counter",
               "Messages the game took from the transport, by kind.");
    for (int id = 0; id < MessageKindCount; ++id) {
        const std::uint64_t count = status.messagesByKind[static_cast<std::size_t>(id)];
        // Unlike the drop reasons, kinds with no message so far are skipped, which keeps the page
        // short. The family's header is there even when no kind has a sample.
        if (count != 0) {
            out.sample("match_server_messages_handled_total", count,
                       {{"kind", messageKindName(id)}, {"id", std::to_string(id)}});
        }
    }
    writeDrops(out, status.dropsSinceStart);
    writeLoop(out, runtime.loop);
    writeProcess(out, runtime.process);
    // Without secure figures none of the secure families appear, rather than appearing with zeros.
    if (status.secure) {
        writeSecure(out, *status.secure);
    }
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // page would be copied.
    return std::move(out.text);
}
