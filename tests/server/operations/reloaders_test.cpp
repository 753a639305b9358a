/*
 * Reads a configuration file again on request, lets a list of reloaders act on it, and decides
 * when a match being drained is over. The reload tests register lambdas made by saying(), which
 * share one vector, so its entries show which reloaders ran and with what password. The outcome is
 * read from the returned event's level and its one console line. The drain test hands in each time
 * as a number, so nothing sleeps.
 */
#include "server/operations/reloaders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "game/game_test_support.h"
#include "server/operations/match_drain.h"

namespace {

// A reloader that says `words`, takes them up or not, and records the password it saw.
Reloaders::Reloader saying(std::string words, bool takesUp, std::vector<std::string>& seen) {
    // The words and the answer are copied into the lambda, but seen is a reference, so the vector
    // must outlive each reload that calls it.
    return [words, takesUp, &seen](const ConfigCheck& fresh, std::string& said) {
        // A configuration without a password still pushes an entry, so an empty vector means that
        // no reloader ran.
        seen.push_back(fresh.operations.password.value_or("(none)"));
        said = words;
        return takesUp;
    };
}

TEST(Reloaders, aReloadReadsTheFileAgainAndSaysWhatEachReloaderDidInOneLine) {
    std::vector<std::string> seen;
    Reloaders reloaders;
    reloaders.add(saying("join password changed", true, seen));
    reloaders.add(saying("token keys read again from key", true, seen));
    TempFile file("<server><map>canyon</map><port>1</port><password>new</password></server>");
    // Never given a password, so the "new" seen below comes from the file.
    const ConfigCheck atStart;

    OperationsEvent event = reloaders.reload(file.name(), atStart);
    EXPECT_EQ(event.name, "reload");
    EXPECT_EQ(event.level, LogLevel::Info);
    EXPECT_EQ(event.consoleLine, "Reloaded " + file.name() +
                                     ": join password changed; token keys read again from key");
    EXPECT_EQ(seen, (std::vector<std::string>{"new", "new"}));

    // One reloader that keeps what it has makes the reload incomplete, an error.
    Reloaders partly;
    partly.add(saying("join password unchanged", true, seen));
    // The failing reloader stands last, so the words of the one before it must survive into the
    // line.
    partly.add(saying("kept the token keys in use: bad key", false, seen));
    event = partly.reload(file.name(), atStart);
    EXPECT_EQ(event.level, LogLevel::Error);
    EXPECT_EQ(event.consoleLine, "Reload of " + file.name() +
                                     " incomplete: join password unchanged; kept the token keys "
                                     "in use: bad key");

    // An empty list has no words to join, so a fixed phrase follows the colon.
    EXPECT_EQ(Reloaders().reload(file.name(), atStart).consoleLine,
              "Reloaded " + file.name() + ": nothing to reload");
}

TEST(Reloaders, aFileTheCheckRefusesChangesNothing) {
    std::vector<std::string> seen;
    Reloaders reloaders;
    reloaders.add(saying("join password set", true, seen));
    const ConfigCheck atStart;
    // The first file is well formed with a port out of range; the second lacks its closing server
    // tag.
    const std::pair<std::string, std::string> cases[] = {
        {"<server><port>70000</port></server>",
         ": <port> is a number from 0 to 65535, not '70000'"},
        {"<server><port>1</port>", ": is not well-formed XML: line 1: "},
    };
    for (const auto& [contents, reason] : cases) {
        SCOPED_TRACE(contents);
        TempFile file(contents);
        const OperationsEvent event = reloaders.reload(file.name(), atStart);
        EXPECT_EQ(event.level, LogLevel::Error);
        EXPECT_EQ(event.consoleLine.rfind("Reload of " + file.name() +
                                              " refused, nothing changed: " + file.name() + reason,
                                          0),
                  0u)
            << event.consoleLine;
    }
    EXPECT_EQ(reloaders.reload("no_such_dir/config.xml", atStart).consoleLine,
              "Reload of no_such_dir/config.xml refused, nothing changed: no_such_dir/config.xml: "
              "cannot be read: No such file or directory");
    // One vector serves all three refusals, so none of them reached the reloader.
    EXPECT_TRUE(seen.empty());
}

// A configuration read from a pipe cannot be read again: the reloaders get the one the server
// started with, and nothing waits for a writer.
TEST(Reloaders, aPipeIsNotReadAgain) {
    // mkfifo fails on a path that exists, so the process id keeps runs side by side apart.
    const std::string pipe = testing::TempDir() + "reload_pipe_" + std::to_string(::getpid());
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::vector<std::string> seen;
    Reloaders reloaders;
    reloaders.add(saying("join password unchanged", true, seen));
    ConfigCheck atStart;
    atStart.operations.password = "first";
    const OperationsEvent event = reloaders.reload(pipe, atStart);
    EXPECT_EQ(event.consoleLine, "Reloaded " + pipe +
                                     ": not a regular file: its settings as at start; join "
                                     "password unchanged");
    EXPECT_EQ(seen, std::vector<std::string>{"first"});
    ::unlink(pipe.c_str());
}

TEST(MatchDrain, endsWhenTheMatchEmptiesOrItsTimeIsUp) {
    // 30 seconds from a start at 1000 ms end at 1000 + 30 * 1000 = 31000 ms.
    MatchDrain drain(30);
    EXPECT_FALSE(drain.underway());
    EXPECT_FALSE(drain.over(0, 1000));  // no drain, nothing to end
    EXPECT_TRUE(drain.begin(1000));
    // The refused call must leave the start at 1000. Moved to 5000, the drain would last until
    // 35000 and the check at 31000 would fail.
    EXPECT_FALSE(drain.begin(5000));  // once
    EXPECT_FALSE(drain.over(3, 30'999));
    EXPECT_TRUE(drain.over(3, 31'000));
    // An empty match ends the drain at the very moment it began.
    EXPECT_TRUE(drain.over(0, 1000));
    EXPECT_EQ(drain.elapsedMs(21'000), 20'000);
    MatchDrain none(0);
    none.begin(1000);
    EXPECT_TRUE(none.over(8, 1000));  // without drainSeconds: over at once
}

}  // namespace
