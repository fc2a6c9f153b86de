// The built fwdeploy installing packages straight from a real web server
// (Debian's nginx on 127.0.0.1 in a network namespace of the test's own),
// through the real curl and busybox wget, with faults the kernel makes: resets,
// loss, stalls. Each row is run for a plain and a gzip package, signed and
// unsigned, and checked for the exit status, OTA_STATUS, the target's bytes,
// which scripts ran and the retry lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/e2e_board.h"
#include "tests/support/net_board.h"
#include "tests/support/sandbox.h"
#include "tests/support/web_server.h"

namespace {

enum outcome { APPLIED, NOT_APPLIED, REFUSED, CHECKED, CHANGED };

struct net_case {
    std::string name;
    std::string rule;                 // a fault set up before the run
    std::string begin;                // what the begin script does besides (%W: the served file)
    outcome expect;
    bool retries;                     // retry lines are expected
    std::string line;                 // a line of the output; %U: the URL
    std::vector<std::string> extra = {};
    std::string client = "curl";
    int pause_ms = 20;                // before the first retry of a pass; 0: the built-in one
    int passes_retried = 0;           // passes whose retries start at "retry 1"; 0: not counted
};

// Runs each case for a plain and a gzip package, signed and unsigned. A fault
// in the apply pass is set up by the package's begin script, which runs
// between the two passes.
void run_net_cases(const std::vector<net_case>& cases)
{
    web_server server;
    REQUIRE_SERVER(server);
    net_board board;
    std::string www = server.www;
    for (const net_case& c : cases) {
        for (bool gzip : {false, true}) {
            for (bool sign : {false, true}) {
                SCOPED_TRACE(c.name + (gzip ? ", gzip" : ", plain") +
                             (sign ? ", signed" : ", unsigned"));
                board.reset();
                web_server::run("iptables-legacy -F");
                // The other object: the same length, other bytes.
                std::vector<uint8_t> other_data = pattern_bytes(NET_DATA_SIZE, 92);
                std::string name = "package.bin";
                std::string served = gzip ? name + ".gz" : name;
                std::string w = www + "/" + served;
                std::string begin = std::regex_replace(c.begin, std::regex("%W"), w);
                // The size of what is served decides where a fault strikes:
                // half-way, or (for the rule that resets every connection)
                // early enough that the retries run out.
                std::vector<uint8_t> bytes = board.package(sign);
                std::string probe = board.serve(server, name, board.package(sign, begin), gzip);
                size_t size = read_file(www + "/" + probe).size();
                auto rule = [&](const std::string& which) -> std::string {
                    if (which == "RESET_ONCE")
                        return reset_once_after(size / 2);
                    if (which == "RESET_EACH")
                        return reset_after(size / 40);
                    if (which == "STALL")
                        return stall_after(size * 3 / 5);
                    return which;
                };
                for (const char* which : {"RESET_ONCE", "RESET_EACH", "STALL"})
                    begin = std::regex_replace(begin, std::regex(which), rule(which));
                served = board.serve(server, name, board.package(sign, begin), gzip);
                board.serve(server, name + ".other", board.package(sign, begin, &other_data),
                            gzip);
                if (gzip)
                    ::rename((w.substr(0, w.size() - 3) + ".other.gz").c_str(),
                             (w + ".other").c_str());
                size = read_file(w).size();
                if (c.rule == "SLOW") {
                    ASSERT_TRUE(web_server::run(
                        "tc qdisc add dev lo root tbf rate 8mbit burst 32kb latency 200ms"));
                } else if (c.rule == "LOSS") {
                    for (const char* side : {"--dport", "--sport"})
                        ASSERT_TRUE(web_server::run(
                            "iptables-legacy -A INPUT -p tcp " + std::string(side) + " " +
                            std::to_string(HTTP_PORT) +
                            " -m statistic --mode random --probability 0.05 -j DROP"));
                } else if (!c.rule.empty()) {
                    ASSERT_TRUE(web_server::run(rule(c.rule)));
                }
                std::string url = server.url(served);
                // Stalls are detected after a second in the rows about them.
                bool stalls = c.rule == "STALL" || c.begin.find("STALL") != std::string::npos;
                std::vector<std::pair<std::string, std::string>> env = {
                    {"FWDEPLOY_TEST_HTTP_CLIENT", c.client}};
                if (stalls)
                    env.push_back({"FWDEPLOY_TEST_HTTP_STALL_MS", "1000"});
                if (c.pause_ms > 0)
                    env.push_back({"FWDEPLOY_TEST_HTTP_PAUSE_MS", std::to_string(c.pause_ms)});
                else
                    env.push_back({"FWDEPLOY_TEST_HTTP_PAUSE_MS", ""});
                run_result r = board.install(url, gzip, sign, env, c.extra);
                web_server::run("iptables-legacy -F");
                if (c.rule == "SLOW")
                    web_server::run("tc qdisc del dev lo root");
                std::string out = r.out;
                std::string line = std::regex_replace(c.line, std::regex("%U"), url);
                if (!line.empty()) {
                    EXPECT_TRUE(contains(out, line)) << line << "\n" << out;
                }
                bool applied = read_file(board.target) == board.data;
                std::string ran = read_text(board.ran);
                switch (c.expect) {
                case APPLIED:
                    EXPECT_EQ(r.exit_code, 0) << out;
                    EXPECT_TRUE(contains(out, "OTA UPDATA STATUS: 0\n")) << out;
                    EXPECT_TRUE(applied);
                    EXPECT_EQ(ran, "begin\nend 0\n");
                    break;
                case NOT_APPLIED:
                    EXPECT_EQ(r.exit_code, 0) << out;
                    EXPECT_TRUE(contains(out, "OTA UPDATA STATUS: -1\n")) << out;
                    EXPECT_TRUE(read_text(board.target) == "old contents");
                    EXPECT_EQ(ran, "begin\nend -1\n");
                    break;
                case REFUSED:
                    EXPECT_EQ(r.exit_code, 255) << out;
                    EXPECT_TRUE(read_text(board.target) == "old contents");
                    EXPECT_EQ(ran, "");
                    break;
                case CHECKED:
                    EXPECT_EQ(r.exit_code, 0) << out;
                    EXPECT_TRUE(read_text(board.target) == "old contents");
                    EXPECT_EQ(ran, "");
                    break;
                case CHANGED:
                    EXPECT_EQ(r.exit_code, 255) << out;
                    EXPECT_TRUE(read_text(board.target) == "old contents");
                    EXPECT_EQ(ran, "begin\n");
                    break;
                }
                if (c.retries) {
                    EXPECT_FALSE(retry_lines(r).empty()) << out;
                } else if (c.rule != "LOSS" && c.rule != "SLOW") {
                    EXPECT_TRUE(retry_lines(r).empty()) << out;
                }
                expect_sane_retries(r, url, size);
                // Each retry of a pass waits twice as long as the one before
                // it: a line cannot come before all the pauses that precede it
                // (a lower bound that holds however loaded the machine is).
                std::vector<std::pair<std::string, int>> timed = timed_retry_lines(r);
                int pause = c.pause_ms > 0 ? c.pause_ms : 1000;
                int first_retries = 0;
                int paused = 0;
                for (const auto& t : timed) {
                    std::smatch m;
                    ASSERT_TRUE(std::regex_search(t.first, m, std::regex("retry ([0-9]) of")));
                    int k = std::stoi(m[1].str());
                    first_retries += k == 1;
                    paused += pause << (k - 1);
                    EXPECT_GE(t.second, paused) << t.first;
                }
                if (c.passes_retried > 0) {
                    EXPECT_EQ(first_retries, c.passes_retried) << out;
                }
                EXPECT_EQ(r.leftover_processes, 0);
                EXPECT_FALSE(r.timed_out);
            }
        }
    }
}

}  // namespace

// What a bad network does to an install: it is survived where it can be, and
// where it cannot, nothing more is applied than was whole.
TEST(NetInstall, ABadNetworkIsSurvived)
{
    run_net_cases({
        {"a clean install", "", "", APPLIED, false, "Fetched "},
        {"a reset in the verification pass", "RESET_ONCE", "", APPLIED, true, ""},
        {"a reset in the apply pass", "", "RESET_ONCE\n", APPLIED, true, ""},
        {"5% loss both ways", "LOSS", "", APPLIED, false, ""},
        {"a slow link", "SLOW", "", APPLIED, false, ""},
        {"a stall in the verification pass", "STALL", "", APPLIED, true, ""},
        {"a stall in the apply pass", "", "STALL\n", APPLIED, true, ""},
        {"retries running out in the verification pass", "RESET_EACH", "", REFUSED, true,
         "Download failed: %U ("},
        {"retries running out in the apply pass", "", "RESET_EACH\n", NOT_APPLIED, true,
         "Download failed: %U ("},
        // The count of retries starts afresh in every pass.
        {"a reset in each of two passes", "RESET_ONCE", "iptables-legacy -F && RESET_ONCE\n",
         APPLIED, true, "", {}, "curl", 20, 2},
        {"a reset with the built-in pause", "RESET_ONCE", "", APPLIED, true, "", {}, "curl", 0, 1},
    });
}

// An object that changes on the server between the passes is refused as a
// changed file is; a check reads the package and runs nothing.
TEST(NetInstall, AChangedObjectIsRefusedAndACheckRunsNothing)
{
    run_net_cases({
        // Refused as a file that changed is: the end script does not run either.
        {"the object replaced between the passes", "", "cp %W.other %W.new && mv %W.new %W\n",
         CHANGED, false, "Package %U changed on the server since it was verified!"},
        // Its validators stay the same: the bytes tell.
        {"the object rewritten in place, its time put back", "",
         "cp -p %W %W.time && cat %W.other > %W && touch -r %W.time %W\n", CHANGED, false,
         "Package %U changed "},
        {"-n: checked, nothing run or written", "", "", CHECKED, false,
         "Package checked: it would be accepted; nothing was run or written", {"-n"}},
        // busybox wget asks for the whole object every time, and so finds out
        // by the bytes and the validators as curl does.
        {"the object replaced between the passes, through busybox wget", "",
         "cp %W.other %W.new && mv %W.new %W\n", CHANGED, false,
         "Package %U changed on the server since it was verified!", {}, "wget"},
        {"the object rewritten in place, its time put back, through busybox wget", "",
         "cp -p %W %W.time && cat %W.other > %W && touch -r %W.time %W\n", CHANGED, false,
         "Package %U changed ", {}, "wget"},
    });
}

// A server that ignores ranges, and one that fails or is not there: each ends
// the pass it fails with one line, and no byte of a failed download reaches
// the board.
TEST(NetInstall, ServersThatCannotResumeOrAnswerEndThePassWithALine)
{
    web_server server(web_server_options{true, false});
    REQUIRE_SERVER(server);
    net_board board;
    struct failing_case {
        std::string name;
        std::string served;           // empty: the package itself; or a whole URL
        bool reset;                   // reset once half-way through the verification pass
        std::string client;
        size_t retries;               // retry lines
        std::string line;             // %U: the URL
    };
    // Nothing listens there: each connection is refused at once.
    const std::string nowhere = "http://127.0.0.1:8079/package.bin";
    const std::vector<failing_case> cases = {
        {"a reset where the server sends the whole object again", "", true, "curl", 1,
         "Download of %U cannot resume at byte "},
        {"a missing object", "missing.bin", false, "curl", 0, "Download failed: %U (HTTP 404)"},
        {"a missing object, through busybox wget", "missing.bin", false, "wget", 0,
         "Download failed: %U (HTTP 404)"},
        {"a server error", "error.bin", false, "curl", 0, "Download failed: %U (HTTP 500)"},
        // What the network may mend is tried again.
        {"no server at the port", nowhere, false, "curl", 3,
         "Download failed: %U (Failed to connect to 127.0.0.1 port 8079"},
        {"no server at the port, through busybox wget", nowhere, false, "wget", 3,
         "Download failed: %U (can't connect to remote host"},
    };
    for (const failing_case& c : cases) {
        for (bool gzip : {false, true}) {
            SCOPED_TRACE(c.name + (gzip ? ", gzip" : ", plain"));
            board.reset();
            std::string served = board.serve(server, "package.bin", board.package(false), gzip);
            size_t size = read_file(server.www + "/" + served).size();
            if (c.reset) {
                ASSERT_TRUE(web_server::run(reset_once_after(size / 2)));
            }
            std::string url = c.served.rfind("http", 0) == 0
                                  ? c.served
                                  : server.url(c.served.empty() ? served : c.served);
            run_result r = board.install(url, gzip, false, {{"FWDEPLOY_TEST_HTTP_CLIENT", c.client}});
            web_server::run("iptables-legacy -F");
            EXPECT_EQ(r.exit_code, 255) << r.out;
            EXPECT_TRUE(contains(r.out, std::regex_replace(c.line, std::regex("%U"), url)))
                << r.out;
            EXPECT_TRUE(read_text(board.target) == "old contents");
            EXPECT_EQ(read_text(board.ran), "");
            EXPECT_EQ(retry_lines(r).size(), c.retries) << r.out;
            EXPECT_EQ(r.leftover_processes, 0);
        }
    }
}

// Answers no well-behaved server gives, played by a stand-in for curl on the
// path that prints a head and bytes of the package as curl prints a
// response, one scripted answer per request: a cache or proxy that resumes
// at another byte, under another ETag or for another length, or that serves
// another object in the apply pass, is refused; heads as HTTP/2, a redirect
// or an interim answer print them are read right; a body longer than the
// package is read only as far as the package says.
TEST(NetInstall, AnswersThatDoNotContinueTheObjectAreRefused)
{
    net_board board;
    std::vector<uint8_t> package = board.package(false);
    const size_t length = package.size();
    const size_t cut = length / 2;
    const std::string l = std::to_string(length);
    const std::string c = std::to_string(cut);
    // The client's notes are written as the unprivileged user it runs as.
    ::chmod(board.box.root().c_str(), 0755);
    std::string state = board.box.make_dir("client");
    ::chmod(state.c_str(), 0777);
    std::string bin = board.box.make_dir("bin");
    // Each pass of the tool is a request (the verification pass, the passes
    // that read the begin and end scripts, the apply pass); requests after
    // the scripted ones get the last answer. One process to the end wherever
    // the tool may stop it early, as curl is.
    board.box.write("bin/curl",
                    "#!/bin/sh\ncd " + state +
                        " || exit 2\nn=$(($(cat count 2>/dev/null || echo 0) + 1))\n"
                        "echo $n > count\nprintf '%s\\n' \"$@\" > args.$n\n"
                        "[ -e out.$n ] || n=$(cat last)\n"
                        "[ -e endless.$n ] && exec cat out.$n /dev/zero\n"
                        // One process, as a client is, that sends 64 bytes
                        // every quarter of a second.
                        "[ -e trickle.$n ] && { cat head.$n; exec perl -e '$|=1; open(F, \"<\", "
                        "shift); while (read(F, $b, 64)) { print $b; select(undef, undef, undef, "
                        "0.25) }' body.$n; }\n"
                        "[ -e hang.$n ] && { cat out.$n; exec sleep 3600; }\n"
                        "code=$(cat code.$n)\n[ \"$code\" = 0 ] && exec cat out.$n\n"
                        "cat out.$n\nexit $code\n",
                    0755);
    auto head200 = [&](const std::string& extra) {
        return "HTTP/1.1 200 OK\r\nETag: \"e1\"\r\nLast-Modified: Tue, 01 Dec 2026 10:00:00 "
               "GMT\r\nContent-Length: " + l + "\r\n" + extra + "\r\n";
    };
    auto head206 = [&](const std::string& etag, const std::string& start,
                       const std::string& total, bool range = true) {
        return "HTTP/1.1 206 Partial Content\r\nETag: " + etag +
               "\r\nLast-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n" +
               (range ? "Content-Range: bytes " + start + "-" + std::to_string(length - 1) +
                            "/" + total + "\r\n"
                      : std::string()) +
               "\r\n";
    };
    struct answer {
        std::string head;
        size_t from;                  // the package's bytes from here
        size_t to;                    // up to here (npos: the end), then `more` bytes of 0xee
        int code;                     // curl's exit status after it
        size_t more = 0;
        bool endless = false;         // then 0 bytes for ever
        bool hang = false;            // then nothing, the connection held open
        bool trickle = false;         // the bytes a few at a time, a moment apart
    };
    const size_t END = std::string::npos;
    // A whole first answer whose connection breaks half-way (curl's 56: a
    // failure in receiving), so that the next request resumes at `cut`.
    answer broken = {head200(""), 0, cut, 56};
    answer whole = {head200(""), 0, END, 0};
    const std::string h2 = "HTTP/2 200\r\netag: \"e1\"\r\ncontent-length: " + l + "\r\n\r\n";
    const std::string unsized = "HTTP/1.0 200 OK\r\nETag: \"e1\"\r\n\r\n";
    // curl follows no redirect itself: the tool asks the Location anew.
    const std::string redirect =
        "HTTP/1.1 302 Found\r\nETag: \"moved\"\r\nLocation: /elsewhere\r\n"
        "Content-Length: 5\r\n\r\nmoved";
    const std::string interim =
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 200 OK\r\nLast-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n\r\n";
    const std::string weak =
        "HTTP/1.1 200 OK\r\nETag: W/\"e1\"\r\nLast-Modified: Tue, 01 Dec 2026 10:00:00 "
        "GMT\r\nContent-Length: " + l + "\r\n\r\n";
    struct answer_case {
        std::string name;
        std::vector<answer> answers;
        outcome expect;
        std::string line;             // %U: the URL, %C: the byte the break was at, %L: length
        std::vector<std::string> sent = {};  // in the requests' arguments, "N:text"
        std::vector<std::string> not_sent = {};
        size_t requests = 0;          // made in the whole run; 0: not counted
        bool gzip = false;            // the package gzip-compressed, installed with -x
        std::vector<std::pair<std::string, std::string>> env = {};
    };
    std::vector<answer_case> cases = {
        // The passes of the scripts read the kept first bytes and ask
        // nothing: the verification pass and its retry, then the apply pass.
        {"a resume answered right",
         {broken, {head206("\"e1\"", c, l), cut, END, 0}, whole},
         APPLIED,
         "Download of %U resumed at byte %C (retry 1 of 3)",
         {"2:Range: bytes=" + c + "-", "2:If-Range: \"e1\"", "3:If-Match: \"e1\""},
         {"1:--location", "1:-L"},
         3},
        {"a resume from another byte",
         {broken, {head206("\"e1\"", std::to_string(cut - 1), l), cut - 1, END, 0}},
         REFUSED,
         "Download of %U cannot resume at byte %C: the server answered HTTP 206"},
        {"a resume of an object of another length",
         {broken, {head206("\"e1\"", c, std::to_string(length + 1)), cut, END, 0}},
         REFUSED,
         "Download of %U cannot resume at byte %C: the server answered HTTP 206"},
        {"a resume under another ETag",
         {broken, {head206("\"e2\"", c, l), cut, END, 0}},
         REFUSED,
         "Download of %U cannot resume at byte %C: the server answered HTTP 206"},
        {"a resume that names no range",
         {broken, {head206("\"e1\"", c, l, false), cut, END, 0}},
         REFUSED,
         "Download of %U cannot resume at byte %C: the server answered HTTP 206"},
        {"a resume answered with the whole object",
         {broken, whole},
         REFUSED,
         "Download of %U cannot resume at byte %C: the server answered HTTP 200 with the whole "
         "object"},
        {"the apply pass served another modification time",
         {whole,
          {"HTTP/1.1 200 OK\r\nETag: \"e1\"\r\nLast-Modified: Wed, 02 Dec 2026 10:00:00 "
           "GMT\r\nContent-Length: " + l + "\r\n\r\n",
           0, END, 0}},
         CHANGED,
         "Package %U changed on the server since it was verified!"},
        {"the apply pass served another length",
         {whole,
          {"HTTP/1.1 200 OK\r\nETag: \"e1\"\r\nLast-Modified: Tue, 01 Dec 2026 10:00:00 "
           "GMT\r\nContent-Length: " + std::to_string(length + 1) + "\r\n\r\n",
           0, END, 0, 1}},
         CHANGED,
         "Package %U changed on the server since it was verified!"},
        {"the apply pass answered that the ETag no longer holds",
         {whole, {"HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n", 0, 0, 0}},
         CHANGED,
         "Package %U changed on the server since it was verified!"},
        {"an HTTP/2 head, its names in small letters",
         {{h2, 0, cut, 56},
          {"HTTP/2 206\r\netag: \"e1\"\r\ncontent-range: bytes " + c + "-" +
               std::to_string(length - 1) + "/" + l + "\r\n\r\n",
           cut, END, 0},
          {h2, 0, END, 0}},
         APPLIED,
         "",
         {"2:If-Range: \"e1\"", "3:If-Match: \"e1\""}},
        // The validators are the final head's: the redirect's ETag is not
        // the object's. Each pass follows the redirect again.
        {"a redirect and an interim answer before the final head",
         {{redirect, 0, 0, 0}, {interim, 0, END, 0}, {redirect, 0, 0, 0}, {interim, 0, END, 0}},
         APPLIED,
         "",
         {"2:http://127.0.0.1:1/elsewhere", "3:If-Unmodified-Since: Tue, 01 Dec 2026 10:00:00 GMT",
          "4:http://127.0.0.1:1/elsewhere"},
         {"3:If-Match"},
         4},
        {"a redirect without a location",
         {{"HTTP/1.1 307 Temporary Redirect\r\nContent-Length: 0\r\n\r\n", 0, 0, 0}},
         REFUSED,
         "Download failed: %U (HTTP 307, a redirect without a location)"},
        {"a redirect to another scheme",
         {{"HTTP/1.1 301 Moved\r\nLocation: ftp://127.0.0.1/p\r\n\r\n", 0, 0, 0}},
         REFUSED,
         "Download failed: %U (HTTP 301, a redirect to a URL the tool does not fetch)"},
        {"a redirect with a user name",
         {{"HTTP/1.1 308 Moved\r\nLocation: http://user:pw@127.0.0.1:1/p\r\n\r\n", 0, 0, 0}},
         REFUSED,
         "Download failed: %U (HTTP 308, a redirect to a URL the tool does not fetch)"},
        {"a redirect for ever",
         {{redirect, 0, 0, 0}},
         REFUSED,
         "Download failed: %U (HTTP 302, too many redirects)",
         {"6:http://127.0.0.1:1/elsewhere"},
         {},
         6},
        // A weak ETag never matches where a server compares strongly (If-Match,
        // If-Range): the modification time is sent instead.
        {"a weak ETag",
         {{weak, 0, END, 0}},
         APPLIED,
         "",
         {"2:If-Unmodified-Since: Tue, 01 Dec 2026 10:00:00 GMT"},
         {"2:If-Match", "2:W/"},
         2},
        {"a weak ETag, resumed",
         {{weak, 0, cut, 56}, {head206("W/\"e1\"", c, l), cut, END, 0}, {weak, 0, END, 0}},
         APPLIED,
         "Download of %U resumed at byte %C (retry 1 of 3)",
         {"2:If-Range: Tue, 01 Dec 2026 10:00:00 GMT"},
         {"2:W/", "3:W/"},
         3},
        // Without a length the object is not the one whose length was given.
        {"a later answer that drops its length",
         {whole, {unsized, 0, END, 0}},
         CHANGED,
         "Package %U changed on the server since it was verified!"},
        // The line names what the run read, not what the server said it sends.
        {"an announced length longer than the package",
         {{"HTTP/1.1 200 OK\r\nETag: \"e1\"\r\nContent-Length: " + std::to_string(length + 4096) +
               "\r\n\r\n",
           0, END, 0, 4096}},
         APPLIED,
         " bytes from the server in all passes for a package of %L bytes\n"},
        // A body that runs to the end of the connection, as without a length.
        {"a body longer than the package",
         {{unsized, 0, END, 0, 4096}, {unsized, 0, END, 0, 4096}},
         APPLIED,
         ""},
        {"a body that never ends",
         {{unsized, 0, END, 0, 0, true}, {unsized, 0, END, 0, 0, true}},
         APPLIED,
         ""},
        // gunzip takes zeros after its stream for padding until its input
        // ends: it is fed no further than the package's end needs.
        {"a gzip body that never ends",
         {{unsized, 0, END, 0, 0, true}, {unsized, 0, END, 0, 0, true}},
         APPLIED,
         "",
         {},
         {},
         2,
         true},
        // A little just inside every stall time: the pass ends by itself.
        {"a server that sends a few bytes at a time",
         {{head200(""), 0, END, 0, 0, false, false, true}},
         REFUSED,
         "Download failed: %U (slower than 1024 bytes a second; 0 retries used)",
         {},
         {},
         1,
         false,
         {{"FWDEPLOY_TEST_HTTP_RETRIES", "0"}, {"FWDEPLOY_TEST_HTTP_STALL_MS", "4000"}}},
        // A client that does not notice that the body ended before its
        // length: the object is not shorter, the connection broke.
        {"a body cut short while the client says all went well",
         {{head200(""), 0, cut, 0}, {head206("\"e1\"", c, l), cut, END, 0}, whole},
         APPLIED,
         "Download of %U resumed at byte %C (retry 1 of 3)"},
        // Without a length only the client's status tells a break from the end.
        {"a body without a length cut short",
         {{unsized, 0, cut, 56}, {head206("\"e1\"", c, l), cut, END, 0}, {unsized, 0, END, 0}},
         APPLIED,
         "Download of %U resumed at byte %C (retry 1 of 3)"},
        // The bytes that came with the head are handed on before the
        // connection is waited on: the retry resumes after them.
        {"a stall right after the head and the first bytes",
         {{head200(""), 0, 1000, 0, 0, false, true},
          {head206("\"e1\"", "1000", l), 1000, END, 0},
          whole},
         APPLIED,
         "Download of %U resumed at byte 1000 (retry 1 of 3)"},
        // The scripts' passes need no more than the first bytes kept from
        // the verification pass; the apply pass runs out of retries.
        {"the server gone after the verification pass",
         {whole, {"", 0, 0, 7}},
         NOT_APPLIED,
         "Download failed: %U (no response; 3 retries used)"},
    };
    // curl ends before any head: what the network may mend (no name, no
    // connection, a reset, a timeout, a TLS handshake cut short) is tried
    // again, what the server or its certificate said is not.
    for (int code : {6, 7, 16, 18, 28, 35, 52, 55, 56, 92})
        cases.push_back({"curl's status " + std::to_string(code) + " before a head",
                         {{"", 0, 0, code}, whole},
                         APPLIED,
                         "Download of %U resumed at byte 0 (retry 1 of 3)"});
    for (int code : {1, 22, 47, 51, 58, 60})
        cases.push_back({"curl's status " + std::to_string(code) + " before a head",
                         {{"", 0, 0, code}, whole},
                         REFUSED,
                         "Download failed: %U (no response)\n"});
    std::string url = "http://127.0.0.1:1/package.bin";
    std::string plain_copy = board.box.write("package.bin", package);
    const std::vector<uint8_t> gzipped = read_file(gzip_copy(plain_copy));
    for (const answer_case& row : cases) {
        SCOPED_TRACE(row.name);
        board.reset();
        std::system(("rm -f " + state + "/*").c_str());
        const std::vector<uint8_t>& served = row.gzip ? gzipped : package;
        for (size_t i = 0; i < row.answers.size(); ++i) {
            const answer& a = row.answers[i];
            std::string n = std::to_string(i + 1);
            std::vector<uint8_t> out = bytes_of(a.head);
            size_t to = a.to == END ? served.size() : a.to;
            std::vector<uint8_t> body(served.begin() + (long)a.from, served.begin() + (long)to);
            body.insert(body.end(), a.more, 0xee);
            if (a.trickle) {
                write_file(state + "/head." + n, out);
                write_file(state + "/body." + n, body);
                write_file(state + "/trickle." + n, {});
            }
            out.insert(out.end(), body.begin(), body.end());
            write_file(state + "/out." + n, out);
            write_file(state + "/code." + n, bytes_of(std::to_string(a.code)));
            if (a.endless)
                write_file(state + "/endless." + n, {});
            if (a.hang)
                write_file(state + "/hang." + n, {});
        }
        write_file(state + "/last", bytes_of(std::to_string(row.answers.size())));
        run_options o;
        o.args = {row.gzip ? "-x" : "-r", url};
        o.path_prefix = bin;
        o.env = {{"FWDEPLOY_TEST_HTTP_CLIENT", "curl"},
                 {"FWDEPLOY_TEST_HTTP_STALL_MS", "1000"},
                 {"FWDEPLOY_TEST_HTTP_PAUSE_MS", "20"},
                 {"FWDEPLOY_TEST_HTTP_RETRIES", "3"}};
        o.env.insert(o.env.end(), row.env.begin(), row.env.end());
        run_result r = run_program(o);
        std::string line = std::regex_replace(row.line, std::regex("%U"), url);
        line = std::regex_replace(line, std::regex("%C"), c);
        line = std::regex_replace(line, std::regex("%L"), l);
        EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
        std::string ran = read_text(board.ran);
        switch (row.expect) {
        case APPLIED:
            EXPECT_EQ(r.exit_code, 0) << r.out;
            EXPECT_TRUE(contains(r.out, "OTA UPDATA STATUS: 0\n")) << r.out;
            EXPECT_TRUE(read_file(board.target) == board.data);
            EXPECT_EQ(ran, "begin\nend 0\n");
            break;
        case NOT_APPLIED:
            EXPECT_EQ(r.exit_code, 0) << r.out;
            EXPECT_TRUE(contains(r.out, "OTA UPDATA STATUS: -1\n")) << r.out;
            EXPECT_TRUE(read_text(board.target) == "old contents");
            EXPECT_EQ(ran, "begin\nend -1\n");
            break;
        default:
            EXPECT_EQ(r.exit_code, 255) << r.out;
            EXPECT_TRUE(read_text(board.target) == "old contents");
            // Refused as a changed file is: after the begin script, before the end script.
            EXPECT_EQ(ran, row.expect == CHANGED ? "begin\n" : "");
            break;
        }
        if (row.requests > 0) {
            EXPECT_EQ(read_text(state + "/count"), std::to_string(row.requests) + "\n");
        }
        for (const std::string& sent : row.not_sent) {
            size_t colon = sent.find(':');
            std::string args = read_text(state + "/args." + sent.substr(0, colon));
            EXPECT_FALSE(contains(args, sent.substr(colon + 1))) << sent << "\n" << args;
        }
        for (const std::string& sent : row.sent) {
            size_t colon = sent.find(':');
            std::string args = read_text(state + "/args." + sent.substr(0, colon));
            EXPECT_TRUE(contains(args, sent.substr(colon + 1) + "\n")) << sent << "\n" << args;
        }
        EXPECT_EQ(r.leftover_processes, 0);
        EXPECT_FALSE(r.timed_out);
    }
}

// busybox wget takes no range: a broken download is asked for again from the
// start, the bytes already consumed are dropped, and gunzip never sees the break.
TEST(NetInstall, BusyboxWgetResumesByAskingAgain)
{
    web_server server;
    REQUIRE_SERVER(server);
    net_board board;
    for (bool gzip : {false, true}) {
        SCOPED_TRACE(gzip ? "gzip" : "plain");
        board.reset();
        std::string served = board.serve(server, "package.bin", board.package(false), gzip);
        size_t size = read_file(server.www + "/" + served).size();
        ASSERT_TRUE(web_server::run(reset_once_after(size / 2)));
        std::string url = server.url(served);
        run_result r = board.install(url, gzip, false, {{"FWDEPLOY_TEST_HTTP_CLIENT", "wget"}});
        web_server::run("iptables-legacy -F");
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_TRUE(read_file(board.target) == board.data);
        EXPECT_EQ(read_text(board.ran), "begin\nend 0\n");
        // Asked again from the start, it drops more than the byte it names.
        EXPECT_GE(retry_lines(r).size(), 1u) << r.out;
        expect_sane_retries(r, url, size);
    }
}

// https is checked against the CA the board trusts, never followed down to
// http; the client runs as an unprivileged user with a clean environment and
// no descriptor of ours but its pipes and the copies of the files it needs.
TEST(NetInstall, HttpsIsCheckedAndTheClientGetsNoMoreThanItNeeds)
{
    web_server server;
    REQUIRE_SERVER(server);
    net_board board;
    std::string served = board.serve(server, "package.bin", board.package(true), false);
    ::mkdir((server.www + "/private").c_str(), 0755);
    board.serve(server, "private/package.bin", board.package(true), false);
    std::string token = board.box.write("token", "X-Board-Token: let-me-in\n", 0600);
    std::string open_token = board.box.write("open-token", "X-Board-Token: let-me-in\n", 0644);
    std::string group_token = board.box.write("group-token", "X-Board-Token: let-me-in\n", 0640);
    std::string open_key = board.box.path("open-client.key");
    write_file(open_key, read_file(server.client_key), 0644);
    std::string linked_token = board.box.path("linked-token");
    ::symlink(token.c_str(), linked_token.c_str());
    struct https_case {
        std::string name;
        std::string url;
        std::vector<std::pair<std::string, std::string>> env;
        bool applied;
        std::string line;             // %U: the URL; empty: none checked
    };
    const std::vector<https_case> cases = {
        {"the board's CA", server.url(served, true), {{"FWDEPLOY_TEST_HTTP_CA_FILE", server.ca}},
         true, "Fetched "},
        {"the system's store, which knows no test CA", server.url(served, true), {}, false,
         "Download failed: %U (SSL certificate problem"},
        {"another CA", server.url(served, true), {{"FWDEPLOY_TEST_HTTP_CA_FILE", server.other_ca}},
         false, "Download failed: %U (SSL certificate problem"},
        // Not followed: the line names the answer it stopped at.
        {"a redirect down to http", server.url("to-http.bin", true),
         {{"FWDEPLOY_TEST_HTTP_CA_FILE", server.ca}}, false,
         "Download failed: %U (HTTP 301, a redirect from https to http)"},
        {"an access token from the header file", server.url("private/package.bin"),
         {{"FWDEPLOY_TEST_HTTP_HEADER_FILE", token}}, true, ""},
        {"no token", server.url("private/package.bin"), {}, false,
         "Download failed: %U (HTTP 403)"},
        {"a header file others may read", server.url("private/package.bin"),
         {{"FWDEPLOY_TEST_HTTP_HEADER_FILE", open_token}}, false,
         "HTTP header file " + open_token + " must be a file of the tool's user that no one "
         "else may read (mode 0600)"},
        {"a client user the board does not have", server.url(served),
         {{"FWDEPLOY_TEST_HTTP_USER", "fwdeploy-absent"}}, false,
         "HTTP client user fwdeploy-absent is not in /etc/passwd"},
        {"busybox wget over http", server.url(served), {{"FWDEPLOY_TEST_HTTP_CLIENT", "wget"}},
         true, "Fetched "},
        {"busybox wget over https on a board that takes unsigned packages",
         server.url(served, true), {{"FWDEPLOY_TEST_HTTP_CLIENT", "wget"}}, false,
         "Package URL refused: busybox wget cannot check the server's certificate"},
        {"a header file its group may read", server.url("private/package.bin"),
         {{"FWDEPLOY_TEST_HTTP_HEADER_FILE", group_token}}, false,
         "HTTP header file " + group_token + " must be a file of the tool's user that no one "
         "else may read (mode 0600)"},
        {"a client key others may read", server.url(served, true),
         {{"FWDEPLOY_TEST_HTTP_CA_FILE", server.ca},
          {"FWDEPLOY_TEST_HTTP_CLIENT_CERT", server.client_cert},
          {"FWDEPLOY_TEST_HTTP_CLIENT_KEY", open_key}},
         false,
         "HTTPS client key " + open_key + " must be a file of the tool's user that no one else "
         "may read (mode 0600)"},
        {"a header file that is a link to root's own", server.url("private/package.bin"),
         {{"FWDEPLOY_TEST_HTTP_HEADER_FILE", linked_token}}, false,
         "HTTP header file " + linked_token + " cannot be read: "},
        // busybox wget takes neither: the board needs curl.
        {"busybox wget with a client certificate", server.url(served),
         {{"FWDEPLOY_TEST_HTTP_CLIENT", "wget"}, {"FWDEPLOY_TEST_HTTP_CLIENT_CERT", server.client_cert}},
         false, "HTTP client busybox wget cannot use " + server.client_cert + ": that needs curl"},
        {"busybox wget with a client key", server.url(served),
         {{"FWDEPLOY_TEST_HTTP_CLIENT", "wget"}, {"FWDEPLOY_TEST_HTTP_CLIENT_KEY", server.client_key}},
         false, "HTTP client busybox wget cannot use " + server.client_key + ": that needs curl"},
        {"busybox wget with a header file", server.url(served),
         {{"FWDEPLOY_TEST_HTTP_CLIENT", "wget"}, {"FWDEPLOY_TEST_HTTP_HEADER_FILE", token}}, false,
         "HTTP client busybox wget cannot use " + token + ": that needs curl"},
    };
    for (const https_case& c : cases) {
        SCOPED_TRACE(c.name);
        board.reset();
        run_result r = board.install(c.url, false, true, c.env);
        EXPECT_EQ(r.exit_code, c.applied ? 0 : 255) << r.out;
        EXPECT_EQ(read_file(board.target) == board.data, c.applied);
        EXPECT_EQ(read_text(board.ran), c.applied ? "begin\nend 0\n" : "");
        if (!c.line.empty()) {
            EXPECT_TRUE(contains(r.out, std::regex_replace(c.line, std::regex("%U"), c.url)))
                << r.out;
        }
        // What a server or its certificate says is not tried again.
        EXPECT_TRUE(retry_lines(r).empty()) << r.out;
    }

    // A board that takes signed packages only may fetch over https with
    // busybox wget, which checks no certificate: the signature vouches for
    // the package. The URL is taken (whether this busybox speaks TLS at all
    // is its own affair).
    {
        board.reset();
        run_options o;
        o.program = FWDEPLOY_STRICT_BIN;
        o.args = {"-n", "-r", server.url(served, true), "-k", board.key.public_pem};
        o.env = {{"FWDEPLOY_TEST_HTTP_CLIENT", "wget"}, {"FWDEPLOY_TEST_HTTP_RETRIES", "0"}};
        run_result r = run_program(o);
        EXPECT_FALSE(contains(r.out, "Package URL refused")) << r.out;
        EXPECT_TRUE(contains(r.out, "Fetched ")) << r.out;
    }

    // A look at the client: a curl earlier on the path that notes who it runs
    // as, what it was given and what it holds open, then hands over to the real one.
    std::string bin = board.box.make_dir("bin");
    std::string seen = board.box.path("client-saw");
    // The shell keeps the ids it was started with (-p; a shell would
    // otherwise take its real user for its effective one), and lists what
    // its children inherit: no other process may look at the client's
    // descriptors, not even one of its own ids.
    board.box.write("bin/curl",
                    "#!/bin/sh -p\n{ id -u; id -g; id -G; grep '^Groups:' /proc/self/status; "
                    "grep '^Uid:' /proc/self/status; env | sort; } > " + seen +
                        "\nls -l /proc/self/fd >> " + seen +
                        "\nexec /usr/bin/curl \"$@\"\n",
                    0755);
    // The client, another user, may look into the sandbox and write its notes.
    ::chmod(board.box.root().c_str(), 0755);
    board.box.write("client-saw", "");
    ::chmod(seen.c_str(), 0666);
    board.reset();
    // Started by a caller that leaves a descriptor open without close-on-exec.
    run_options o;
    o.program = "sh";
    o.args = {"-c", "exec 7<" + board.key.public_pem + "; exec \"$@\"", "sh", FWDEPLOY_BIN,
              "-r", server.url(served, true), "-k", board.key.public_pem};
    o.path_prefix = bin;
    o.env = {{"FWDEPLOY_TEST_HTTP_CA_FILE", server.ca}, {"https_proxy", "http://127.0.0.1:1/"},
             {"BOARD_SECRET", "do-not-pass"}};
    run_result r = run_program(o);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::vector<std::string> lines = split_lines(read_text(seen));
    ASSERT_GE(lines.size(), 4u);
    // An id of its own, which no account, group or other process has: not
    // nobody, whom other daemons share; its own group, and no other.
    unsigned long uid = std::stoul(lines[0]);
    EXPECT_GE(uid, 1879048192UL);
    EXPECT_LE(uid, 1879113727UL);
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(lines[2], lines[0]);
    EXPECT_EQ(std::regex_replace(lines[3], std::regex("[ \t]+$"), ""), "Groups:");
    // Uid: real, effective, saved, file system: none left to go back to.
    EXPECT_EQ(std::regex_replace(lines[4], std::regex("\\s+"), " "),
              "Uid: " + lines[0] + " " + lines[0] + " " + lines[0] + " " + lines[0]);
    std::string all = read_text(seen);
    EXPECT_FALSE(contains(all, "BOARD_SECRET")) << all;
    EXPECT_FALSE(contains(all, "https_proxy")) << all;
    // Standard input, output and error, the CA's copy, and the directory
    // that ls reads.
    // "lr-x------ 1 1879048200 1879048200 64 Dec 8 10:00 3 -> /dev/null": the
    // number before the arrow.
    auto descriptor = [](const std::string& line) {
        size_t arrow = line.find(" -> ");
        return std::stoi(line.substr(line.rfind(' ', arrow - 1) + 1));
    };
    std::vector<std::string> standard;
    for (const std::string& line : lines)
        if (line.find(" -> ") != std::string::npos && descriptor(line) <= 2)
            standard.push_back(line.substr(line.find(" -> ")));
    EXPECT_EQ(standard.size(), 3u) << all;
    for (const std::string& line : lines) {
        if (line.find(" -> ") == std::string::npos)
            continue;
        std::string target = line.substr(line.find(" -> "));
        bool expected = std::find(standard.begin(), standard.end(), target) != standard.end() ||
                        line.find("memfd:") != std::string::npos ||
                        line.find(" -> /proc/") != std::string::npos;
        EXPECT_TRUE(expected) << line << "\n" << all;
    }
}

// Redirects are followed by the tool, a client a hop: 301, 302, 303, 307
// and 308 all lead to the package; the header file's lines (an access token
// in any header) reach only the origin the URL names, also when a redirect
// leads back to it; a URL is fetched exactly as written, braces and brackets
// included; and the closing line counts what came over the wire.
TEST(NetInstall, RedirectsTokensAndURLsAsWritten)
{
    web_server server;
    REQUIRE_SERVER(server);
    net_board board;
    std::vector<uint8_t> package = board.package(false);
    std::string served = board.serve(server, "package.bin", package, false);
    ::mkdir((server.www + "/private").c_str(), 0755);
    board.serve(server, "private/package.bin", package, false);
    std::string headers = board.box.write(
        "headers", "X-Api-Key: api-secret-1\nPRIVATE-TOKEN: api-secret-2\nX-Board-Token: let-me-in\n",
        0600);
    const std::string other = ":" + std::to_string(OTHER_PORT) + "/";
    struct url_case {
        std::string name;
        std::string path;             // after the server's address
        bool token;                   // the header file is set
        bool applied;
        std::string line;             // %U: the URL
        std::vector<std::string> logged;  // in the server's log, a request a line
    };
    std::vector<url_case> cases;
    for (const char* code : {"301", "302", "303", "307", "308"})
        cases.push_back({std::string("a redirect ") + code, std::string("r") + code + "/package.bin",
                         false, true, "", {" \"GET /r" + std::string(code) + "/package.bin HTTP/1.1\" " +
                                           code + " ", " \"GET /package.bin HTTP/1.1\" 200 "}});
    cases.insert(cases.end(), {
        // Another origin gets none of the tokens, whatever the header.
        {"a redirect to another origin", "away/package.bin", true, true, "",
         {"8080 \"GET /away/package.bin HTTP/1.1\" 302 ",
          std::to_string(OTHER_PORT) + " \"GET /package.bin HTTP/1.1\" 200 " +
              std::to_string(package.size()) + " \"-\" \"-\" \"-\""}},
        // Within the origin they go along, as the private folder needs.
        {"a redirect within the origin", "r302/private/package.bin", true, true, "",
         {"8080 \"GET /r302/private/package.bin HTTP/1.1\" 302 ",
          "8080 \"GET /private/package.bin HTTP/1.1\" 200 " + std::to_string(package.size()) +
              " \"api-secret-1\" \"api-secret-2\" \"let-me-in\""}},
        {"braces in the query", "package.bin?v={rel,old}", false, true, "",
         {"8080 \"GET /package.bin?v={rel,old} HTTP/1.1\" 200 "}},
        {"brackets in the query", "package.bin?f[id]=42", false, true, "",
         {"8080 \"GET /package.bin?f[id]=42 HTTP/1.1\" 200 "}},
    });
    for (const url_case& c : cases) {
        SCOPED_TRACE(c.name);
        board.reset();
        size_t before = split_lines(server.log()).size();
        std::string url = server.url(c.path);
        std::vector<std::pair<std::string, std::string>> env = {{"FWDEPLOY_TEST_HTTP_CLIENT", "curl"}};
        if (c.token)
            env.push_back({"FWDEPLOY_TEST_HTTP_HEADER_FILE", headers});
        run_result r = board.install(url, false, false, env);
        EXPECT_EQ(r.exit_code, c.applied ? 0 : 255) << r.out;
        EXPECT_EQ(read_file(board.target) == board.data, c.applied);
        std::vector<std::string> log = split_lines(server.log());
        log.erase(log.begin(), log.begin() + (long)before);
        // Every request of the run, the verification and the apply pass's, in order.
        std::vector<std::string> expected;
        for (int pass = 0; pass < 2; ++pass)
            expected.insert(expected.end(), c.logged.begin(), c.logged.end());
        ASSERT_EQ(log.size(), expected.size()) << server.log();
        for (size_t i = 0; i < log.size(); ++i)
            EXPECT_TRUE(contains(log[i], expected[i])) << expected[i] << "\n" << log[i];
        for (const std::string& line : log) {
            bool origin = line.rfind(std::to_string(HTTP_PORT), 0) == 0;
            for (const char* secret : {"api-secret-1", "api-secret-2", "let-me-in"})
                EXPECT_EQ(contains(line, std::string("\"") + secret + "\""), origin && c.token)
                    << line;
        }
        // The closing line counts what the server sent, within a few per cent.
        uint64_t sent = 0;
        for (const std::string& line : log) {
            std::smatch m;
            if (std::regex_search(line, m, std::regex("\" [0-9]+ ([0-9]+) ")))
                sent += std::stoull(m[1].str());
        }
        std::smatch fetched;
        ASSERT_TRUE(std::regex_search(r.out, fetched,
                                      std::regex("Fetched ([0-9]+) bytes from the server in all "
                                                 "passes for a package of ([0-9]+) bytes\n")))
            << r.out;
        EXPECT_EQ(fetched[2].str(), std::to_string(package.size()));
        double ratio = (double)std::stoull(fetched[1].str()) / (double)sent;
        EXPECT_GT(ratio, 0.97) << r.out << server.log();
        EXPECT_LT(ratio, 1.03) << r.out << server.log();
    }
    // A URL whose braces once named two: fetched as written, its server part
    // is no server at all, and no request is made.
    board.reset();
    size_t before = split_lines(server.log()).size();
    std::string url = "http://{x/,u:pw@}127.0.0.1:" + std::to_string(HTTP_PORT) + "/package.bin";
    run_result r = board.install(url, false, false, {{"FWDEPLOY_TEST_HTTP_CLIENT", "curl"}});
    EXPECT_EQ(r.exit_code, 255) << r.out;
    EXPECT_TRUE(contains(r.out, "Download failed: " + url + " (")) << r.out;
    EXPECT_EQ(split_lines(server.log()).size(), before);
    EXPECT_TRUE(read_text(board.target) == "old contents");
}

// A client certificate identifies the board to a server that asks for one.
TEST(NetInstall, AServerThatAsksForAClientCertificate)
{
    web_server server(web_server_options{false, true});
    REQUIRE_SERVER(server);
    net_board board;
    std::string served = board.serve(server, "package.bin", board.package(false), true);
    std::string url = server.url(served, true);
    for (bool with_certificate : {true, false}) {
        SCOPED_TRACE(with_certificate ? "with the board's certificate" : "without one");
        board.reset();
        std::vector<std::pair<std::string, std::string>> env = {
            {"FWDEPLOY_TEST_HTTP_CA_FILE", server.ca}};
        if (with_certificate) {
            env.push_back({"FWDEPLOY_TEST_HTTP_CLIENT_CERT", server.client_cert});
            env.push_back({"FWDEPLOY_TEST_HTTP_CLIENT_KEY", server.client_key});
        }
        run_result r = board.install(url, true, false, env);
        EXPECT_EQ(r.exit_code, with_certificate ? 0 : 255) << r.out;
        EXPECT_EQ(read_file(board.target) == board.data, with_certificate);
        if (!with_certificate) {
            EXPECT_TRUE(contains(r.out, "Download failed: " + url + " (HTTP 400)")) << r.out;
        }
    }
    // An expired certificate is refused like an unknown one.
    server.use_expired_certificate();
    board.reset();
    run_result r = board.install(url, true, false,
                                 {{"FWDEPLOY_TEST_HTTP_CA_FILE", server.ca},
                                  {"FWDEPLOY_TEST_HTTP_CLIENT_CERT", server.client_cert},
                                  {"FWDEPLOY_TEST_HTTP_CLIENT_KEY", server.client_key}});
    EXPECT_EQ(r.exit_code, 255) << r.out;
    EXPECT_TRUE(contains(r.out, "Download failed: " + url + " (SSL certificate problem")) << r.out;
    EXPECT_TRUE(read_text(board.target) == "old contents");
}

// URLs the tool will not fetch are refused before anything runs: no server is
// asked, nothing is locked or read.
TEST(NetInstall, URLsThatAreRefusedBeforeAnythingRuns)
{
    struct url_case {
        std::string url;
        std::string line;
    };
    const std::string long_url = "http://127.0.0.1/" + std::string(2048, 'a');
    const std::vector<url_case> cases = {
        {"ftp://127.0.0.1/package.bin",
         "Package URL refused: only http:// and https:// are supported"},
        {"file:///tmp/package.bin", "Package URL refused: only http:// and https:// are supported"},
        {"HTTPS://user:secret@127.0.0.1/package.bin",
         "Package URL refused: a user name or password in it could be read by every user of the "
         "board; give credentials in the header file"},
        {"http://127.0.0.1/package bin", "Package URL refused: it holds a blank or a control "
                                         "character"},
        {"http://127.0.0.1/package\x1b.bin", "Package URL refused: it holds a blank or a control "
                                            "character"},
        {"http://127.0.0.1/package\x7f.bin", "Package URL refused: it holds a blank or a control "
                                            "character"},
        {"https://", "Package URL refused: it names no server"},
        {"http:///package.bin", "Package URL refused: it names no server"},
        {long_url, "Argument of -r is too long (2048 characters at most for a URL)"},
    };
    for (const url_case& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 60));
        run_options o;
        o.args = {"-r", c.url};
        run_result r = run_program(o);
        EXPECT_EQ(r.exit_code, 255);
        std::vector<std::string> lines = split_lines(r.out);
        ASSERT_GE(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[2], c.line);
        EXPECT_EQ(r.err, "");
    }
    // Taken as far as their server: a URL of the greatest length, a scheme
    // in capitals, an '@' that is not in the server's part.
    for (const std::string& url :
         {"http://127.0.0.1:1/" + std::string(2048 - 19, 'a'),
          std::string("HTTP://127.0.0.1:1/package.bin"), std::string("http://127.0.0.1:1/a@b.bin"),
          std::string("http://127.0.0.1:1?user@host"), std::string("http://127.0.0.1:1#a@b")}) {
        SCOPED_TRACE(url.substr(0, 60));
        run_options o;
        o.args = {"-n", "-r", url};
        o.env = {{"FWDEPLOY_TEST_HTTP_RETRIES", "0"}};
        run_result r = run_program(o);
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_TRUE(contains(r.out, "Download failed: " + url + " (")) << r.out;
    }
}
