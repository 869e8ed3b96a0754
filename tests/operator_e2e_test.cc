// The operator's ports of the real programs read by real tools: promtool
// checks both programs' /metrics after traffic, and a Prometheus started here
// scrapes both and gives a vote counter back through its HTTP API. Each test
// runs in a network namespace of its own where the system allows it
// (tests/fault/fault_main.cc).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "http/testing.h"
#include "tests/programs.h"
#include "tests/system.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Process;
using testutil::TempDir;
using web::testing::Reply;

// ctest's SKIP_RETURN_CODE for these tests.
constexpr int kSkip = 77;

// A tool on the PATH, or empty.
fs::path onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // The comparison is <= so that an empty last entry is looked at too. With "/usr/bin:/bin", start
  // goes 0, 9 and then 14, which is past the size 13 and ends the loop. An empty entry gives the
  // bare name, looked up in the current folder.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// Leaves the test with ctest's skip code when `tool` is missing or does not
// run here; under continuous integration (CI set), whose machine installs
// it, a missing tool fails the test instead.
void needTool(const std::string& tool, const TempDir& data) {
  // Ends the whole test process through std::exit rather than returning, so a caller can go on as
  // if the tool were there.
  fs::path binary = onPath(tool);
  if (binary.empty()) {
    // An empty CI variable counts as not set, and the missing tool is then a skip.
    if (const char* ci = std::getenv("CI"); ci != nullptr && *ci != '\0') {
      std::printf("%s is not installed (Debian package prometheus), and CI needs it\n",
                  tool.c_str());
      std::exit(1);
    }
    std::printf("%s is not installed (Debian package prometheus): skipped\n", tool.c_str());
    std::exit(kSkip);
  }
  // A file with execute permission may still not run on this machine, so it is tried once. Failing
  // here is a skip even under CI.
  Process version(binary, data.path() / ("version-" + tool), {"--version"});
  if (version.waitExit(30s) != 0) {
    std::printf("%s --version does not run here: skipped\n", tool.c_str());
    std::exit(kSkip);
  }
}

// Nothing is escaped, so name and text must hold no quotes or backslashes.
std::string nameVote(const std::string& name, const std::string& text) {
  return "{\"voter_display_name\":\"" + name + "\",\"selected_submission\":\"" + text + "\"}";
}

// Starts both programs on their fixed ports with one room, movies, whose two members are Ana and
// Bo Smith. The tests vote under these names and rely on any other name being refused.
class OperatorE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    e2e::writeRoom(data_, "movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
    roomfeed_ = e2e::startRoomfeed(data_);
    ASSERT_TRUE(roomfeed_);
    ballotbox_ = e2e::startBallotbox(data_);
    ASSERT_TRUE(ballotbox_);
    // A vote by name is checked against the fetched members, so the tests must not begin before
    // the fetch is logged.
    ASSERT_TRUE(testutil::eventually(
        [&] { return ballotbox_->waitForLog("Fetched 2 users (most recent post: 200)", 0ms); }));
  }

  // Takes the raw body, so that tests can send broken JSON such as "{" as well as a proper vote.
  Reply vote(const std::string& body) {
    return web::testing::post(e2e::kBallotPort, "/movies/getVotes", body);
  }

  // Destroyed last, after both programs, since they were started on this folder.
  TempDir data_{"operator_e2e"};
  std::unique_ptr<Process> roomfeed_;
  std::unique_ptr<Process> ballotbox_;
};

// What promtool says of a metrics text, and its exit status.
struct Checked {
  std::optional<int> status;
  std::string output;
};
// promtool reads the metrics from standard input, hence the shell with a redirect. With exec the
// shell becomes promtool, so the exit status is promtool's own. `name` keeps the files of several
// checks apart.
Checked promtoolCheck(const TempDir& data, const std::string& name, const std::string& text) {
  const fs::path file = data.path() / (name + ".prom");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the shell opens it.
  std::ofstream(file) << text;
  Process check("/bin/sh", data.path() / ("promtool-" + name),
                {"-c", "exec promtool check metrics < '" + file.string() + "'"});
  Checked c;
  c.status = check.waitExit(60s);
  // Output and log lines are joined so that the callers' search for "error" covers both.
  c.output = check.output() + testing::PrintToString(check.logLines());
  return c;
}

TEST_F(OperatorE2ETest, BothProgramsMetricsPassPromtoolAfterTraffic) {
  needTool("promtool", data_);
  // The figures expected below come from these four votes: two accepted, and two refused, one as
  // forbidden (403) and one as a bad request (400). getVotes therefore has four timed requests.
  ASSERT_EQ(vote(nameVote("Ana", "Moon")).status, 200);
  ASSERT_EQ(vote(nameVote("Bo Smith", "Arrival")).status, 200);
  ASSERT_EQ(vote(nameVote("Nobody", "Moon")).status, 403);
  ASSERT_EQ(vote("{").status, 400);
  ASSERT_EQ(web::testing::get(e2e::kBallotPort, "/movies/submissions").status, 200);
  ASSERT_EQ(web::testing::get(e2e::kBallotOperatorPort, "/health").status, 200);
  ASSERT_EQ(web::testing::get(e2e::kFeedOperatorPort, "/health").status, 200);

  for (const auto& [name, port] : {std::pair{"ballotbox", e2e::kBallotOperatorPort},
                                   std::pair{"roomfeed", e2e::kFeedOperatorPort}}) {
    SCOPED_TRACE(name);
    Reply metrics = web::testing::get(port, "/metrics");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    Checked checked = promtoolCheck(data_, name, metrics.body);
    EXPECT_EQ(checked.status, 0) << checked.output << "\n" << metrics.body;
    EXPECT_TRUE(checked.output.find("error") == std::string::npos) << checked.output;
    // The build: the project's version and the checkout's commit, or unknown.
    EXPECT_TRUE(std::regex_search(metrics.body,
                                  std::regex("\n" + std::string(name) +
                                             "_build_info\\{version=\"[0-9]+\\.[0-9]+\\.[0-9]+\","
                                             "revision=\"([0-9a-f]{12}|unknown)\"\\} 1\n")));
    // The newline before and the space after tie the match to the start of a sample line and to
    // the full name, so neither a # HELP line nor a longer name satisfies it.
    for (const char* family : {"process_resident_memory_bytes ", "process_open_fds ",
                               "process_cpu_seconds_total ", "process_threads "}) {
      EXPECT_NE(metrics.body.find(std::string("\n") + family), std::string::npos) << family;
    }
    // The README's table names every family of the scrape.
    std::ifstream readmeFile(e2e::sourceDir() / "README.md");
    const std::string readme((std::istreambuf_iterator<char>(readmeFile)),
                             std::istreambuf_iterator<char>());
    const std::regex typeLine("\n# TYPE ([a-z_]+) ");
    for (std::sregex_iterator it(metrics.body.begin(), metrics.body.end(), typeLine), end;
         it != end; ++it) {
      std::string listed = (*it)[1];
      // Families that both programs have are listed once in the README:
      // ballotbox_http_requests_total is looked up there as <program>_http_requests_total.
      if (listed.starts_with(std::string(name) + "_http_") ||
          listed.starts_with(std::string(name) + "_config_") ||
          listed == std::string(name) + "_build_info")
        listed = "<program>" + listed.substr(std::string(name).size());
      EXPECT_NE(readme.find("`" + listed + "`"), std::string::npos) << listed << " in README.md";
    }
    // Every family of this program that the alert rules read is there.
    std::ifstream rules(e2e::sourceDir() / "deploy" / "alerts.yml");
    const std::string text((std::istreambuf_iterator<char>(rules)),
                           std::istreambuf_iterator<char>());
    // An unreadable rules file would give an empty text, and the loop below would then pass
    // without checking anything.
    ASSERT_FALSE(text.empty());
    const std::regex family(std::string("\\b") + name + "_[a-z_]+");
    for (std::sregex_iterator it(text.begin(), text.end(), family), end; it != end; ++it) {
      const std::string used = it->str();
      // The name must be followed by "{" or a space, so a longer family that merely begins with it
      // does not count as present.
      EXPECT_TRUE(metrics.body.find("\n" + used + "{") != std::string::npos ||
                  metrics.body.find("\n" + used + " ") != std::string::npos)
          << used << " in alerts.yml";
    }
    if (std::string(name) == "ballotbox") {
      // The newline at the end of each string pins the whole value: "} 2\n" does not match a count
      // of 20. The lines with 0 show that a series exists before its first event.
      for (const char* line : {
               "ballotbox_votes_total{room=\"movies\",way=\"name\",result=\"accepted\"} 2\n",
               "ballotbox_votes_total{room=\"movies\",way=\"name\",result=\"refused\"} 2\n",
               "ballotbox_votes_total{room=\"movies\",way=\"nostr\",result=\"accepted\"} 0\n",
               "ballotbox_votes_refused_total{way=\"name\",reason=\"forbidden\"} 1\n",
               "ballotbox_votes_refused_total{way=\"name\",reason=\"bad_request\"} 1\n",
               "ballotbox_votes_refused_total{way=\"matrix\",reason=\"forbidden\"} 0\n",
               "ballotbox_http_requests_total{route=\"getVotes\",code=\"200\"} 2\n",
               "ballotbox_http_requests_total{route=\"getVotes\",code=\"403\"} 1\n",
               "ballotbox_http_request_duration_seconds_count{route=\"getVotes\"} 4\n",
               "ballotbox_http_requests_total{route=\"submissions\",code=\"200\"} 1\n",
               "ballotbox_vote_writer_queue_depth 0\n",
               "ballotbox_room_up{room=\"movies\"} 1\n",
               "ballotbox_room_members{room=\"movies\"} 2\n",
               "ballotbox_room_stored_votes{room=\"movies\"} 2\n",
               "ballotbox_homeserver_exchanges_running 0\n",
           }) {
        EXPECT_NE(metrics.body.find(line), std::string::npos) << line;
      }
      // The string stops before the value, because the number of fetches depends on how long the
      // programs have been running.
      EXPECT_NE(metrics.body.find(
                    "ballotbox_feed_fetches_total{document=\"users\",result=\"succeeded\"} "),
                std::string::npos);
      // Routes appear under fixed names such as getVotes; a path with the room in it would give
      // new series for every room.
      EXPECT_EQ(metrics.body.find("/movies"), std::string::npos);
      // The one open connection is the one this scrape came over.
      EXPECT_NE(metrics.body.find("ballotbox_http_open_connections{listener=\"operator\"} 1\n"),
                std::string::npos);
    } else {
      // The two rows per table are the two suggestions and two members that the room was written
      // with.
      for (const char* line : {
               "roomfeed_read_rows{room=\"movies\",table=\"suggestions\"} 2\n",
               "roomfeed_read_rows{room=\"movies\",table=\"users\"} 2\n",
               "roomfeed_read_failures_total{table=\"users\"} 0\n",
               "roomfeed_room_up{room=\"movies\"} 1\n",
           }) {
        EXPECT_NE(metrics.body.find(line), std::string::npos) << line;
      }
      EXPECT_NE(metrics.body.find("roomfeed_http_requests_total{route=\"users\",code=\"200\"}"),
                std::string::npos);
      EXPECT_EQ(metrics.body.find("/movies"), std::string::npos);
    }
  }
}

// The value of the first series of a Prometheus instant query, or empty.
std::string queryValue(uint16_t port, const std::string& encodedQuery) {
  // The query goes into the URL as it is, so the caller must percent-encode characters such as
  // braces and quotes.
  Reply reply = web::testing::get(port, "/api/v1/query?query=" + encodedQuery);
  if (reply.status != 200) return "";
  boost::system::error_code ec;
  auto doc = boost::json::parse(reply.body, ec);
  if (ec || !doc.is_object()) return "";
  const auto* result = doc.as_object().at("data").as_object().if_contains("result");
  // An empty result means that no such series has been scraped yet. The empty string lets a
  // polling caller simply ask again.
  if (result == nullptr || result->as_array().empty()) return "";
  // An instant query gives each value as a pair of timestamp and text, so element 1 is the number
  // as a string, for example "3".
  return std::string(result->as_array()[0].as_object().at("value").as_array()[1].as_string());
}

TEST_F(OperatorE2ETest, PrometheusScrapesBothAndGivesAVoteCounterBack) {
  needTool("prometheus", data_);
  const uint16_t port = e2e::System::freePort();
  const fs::path dir = data_.path() / "prometheus";
  fs::create_directories(dir);
  // The one-second interval brings a new count into Prometheus soon after the votes. The two
  // targets are written out and must stay the programs' operator ports.
  std::ofstream(dir / "prometheus.yml") << "global:\n"
                                           "  scrape_interval: 1s\n"
                                           "scrape_configs:\n"
                                           "  - job_name: ballotbox\n"
                                           "    static_configs:\n"
                                           "      - targets: ['127.0.0.1:9082']\n"
                                           "  - job_name: roomfeed\n"
                                           "    static_configs:\n"
                                           "      - targets: ['127.0.0.1:9083']\n";
  Process prometheus(onPath("prometheus"), dir,
                     {"--config.file=" + (dir / "prometheus.yml").string(),
                      "--storage.tsdb.path=" + (dir / "data").string(),
                      "--web.listen-address=127.0.0.1:" + std::to_string(port)});
  // The wait also ends when Prometheus has exited, so a failed start is noticed at once instead of
  // after a minute.
  ASSERT_TRUE(testutil::eventually(
      [&] { return web::testing::get(port, "/-/ready").status == 200 || !prometheus.running(); },
      60s));
  // Prometheus got as far as --version but could not serve here, which is treated as a skip like a
  // missing tool.
  if (!prometheus.running()) {
    std::printf("prometheus ended at start: %s\n",
                testing::PrintToString(prometheus.logLines()).c_str());
    std::exit(kSkip);
  }

  ASSERT_EQ(vote(nameVote("Ana", "Moon")).status, 200);
  ASSERT_EQ(vote(nameVote("Bo Smith", "Moon")).status, 200);
  // Ana votes a second time. The counter counts accepted votes and not voters, so it must reach 3
  // although two members voted.
  ASSERT_EQ(vote(nameVote("Ana", "Arrival")).status, 200);
  // ballotbox_votes_total{room="movies",way="name",result="accepted"}
  const std::string votes =
      "ballotbox_votes_total%7Broom%3D%22movies%22%2Cway%3D%22name%22%2Cresult%3D%22accepted%22%7D";
  // Declared outside the lambda so that the failure message can show the last value read.
  std::string value;
  EXPECT_TRUE(testutil::eventually(
      [&] {
        value = queryValue(port, votes);
        return value == "3";
      },
      60s))
      << "last value: " << value
      << "; prometheus log: " << testing::PrintToString(prometheus.logLines());
  // Both targets are up and scraped (each at its own offset in the interval).
  EXPECT_TRUE(testutil::eventually([&] { return queryValue(port, "sum(up)") == "2"; }, 30s));
  // count() gives the number of series, so this waits until both of roomfeed's read-age series
  // have been scraped.
  EXPECT_TRUE(testutil::eventually(
      [&] { return queryValue(port, "count(roomfeed_read_age_seconds)") == "2"; }, 30s));
}

// What curl says of one or more requests: each one's status code on a line,
// then the last body.
struct Curled {
  std::vector<int> statuses;
  std::string body;
};
Curled curl(const fs::path& dir, std::vector<std::string> args) {
  // The counter gives each run a folder of its own, so a body left by an earlier run is never read
  // as this run's answer.
  static int runs = 0;
  const fs::path work = dir / ("curl-" + std::to_string(++runs));
  fs::create_directories(work);
  // These options go in front of the caller's. -k accepts the self-made certificate, and -w prints
  // one status line per transfer, which is how several URLs in one run give several statuses.
  args.insert(args.begin(),
              {"-sk", "-o", (work / "body").string(), "-w", "%{http_code}\\n", "--max-time", "30"});
  Process p(onPath("curl"), work, args);
  p.waitExit(60s);
  Curled c;
  std::istringstream lines(p.output());
  // curl prints 000 for a transfer that got no answer, which becomes 0 here. Callers that poll a
  // server still starting up compare with 200 and try again.
  for (std::string line; std::getline(lines, line);) c.statuses.push_back(std::stoi(line));
  std::ifstream in(work / "body");
  c.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return c;
}

// The example of deploy/ as it stands, both its servers, with a certificate
// made here and its listeners moved to free loopback ports: a vote through
// each (and through the sub-path's location /vote/, with its redirects), and
// the write limit.
TEST_F(OperatorE2ETest, VotesThroughNginxOnASubdomainAndASubPath) {
  for (const char* tool : {"nginx", "openssl", "curl"}) {
    if (onPath(tool).empty()) {
      std::printf("%s is not installed: skipped\n", tool);
      std::exit(kSkip);
    }
  }
  const fs::path dir = data_.path() / "nginx";
  fs::create_directories(dir);
  // A self-signed certificate with an unencrypted key, so nginx can load it without asking for a
  // passphrase. Its name matches just one of the two hosts, which does not matter because curl
  // runs with -k.
  Process cert(
      onPath("openssl"), dir,
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=example.org", "-days", "1",
       "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
  ASSERT_EQ(cert.waitExit(60s), 0) << testing::PrintToString(cert.logLines());

  const uint16_t tls = e2e::System::freePort();
  const uint16_t plain = e2e::System::freePort();
  std::ifstream exampleFile(e2e::sourceDir() / "deploy" / "nginx-titlevote.conf");
  std::string site((std::istreambuf_iterator<char>(exampleFile)), std::istreambuf_iterator<char>());
  // Each replacement applies to every match in the file, so both servers of the example get the
  // certificate and the new ports while everything else stays as deployed.
  site = std::regex_replace(site, std::regex("/etc/letsencrypt/live/[^/]*/fullchain.pem"),
                            (dir / "cert.pem").string());
  site = std::regex_replace(site, std::regex("/etc/letsencrypt/live/[^/]*/privkey.pem"),
                            (dir / "key.pem").string());
  // The IPv6 listeners are removed rather than moved, as they would otherwise still ask for the
  // original ports.
  site = std::regex_replace(site, std::regex("listen \\[::\\]:[0-9]+[^;]*;"), "");
  // The space after 443 is matched and put back, so any options that follow the port on that line
  // are kept.
  site = std::regex_replace(site, std::regex("listen 443 "),
                            "listen 127.0.0.1:" + std::to_string(tls) + " ");
  site = std::regex_replace(site, std::regex("listen 80;"),
                            "listen 127.0.0.1:" + std::to_string(plain) + ";");
  std::ofstream(dir / "site.conf") << site;
  // A minimal main configuration that keeps the pid file and the error log in the test's folder,
  // away from any nginx installed on the machine.
  std::ofstream(dir / "nginx.conf")
      << "pid " << (dir / "nginx.pid").string() << ";\nerror_log " << (dir / "error.log").string()
      << ";\nevents {}\nhttp {\n  access_log off;\n  include " << (dir / "site.conf").string()
      << ";\n}\n";
  // "daemon off;" keeps nginx in the foreground. Otherwise the started process would exit at once
  // and running() would say nothing about the server.
  Process nginx(onPath("nginx"), dir,
                {"-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"});

  const std::string port = std::to_string(tls);
  // --resolve sends both names to loopback without DNS while the URL keeps the name, which nginx
  // needs to choose between the two servers.
  const std::vector<std::string> resolve = {"--resolve", "vote.example.org:" + port + ":127.0.0.1",
                                            "--resolve", "example.org:" + port + ":127.0.0.1"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), resolve.begin(), resolve.end());
    return args;
  };
  const std::string subdomain = "https://vote.example.org:" + port;
  const std::string subPath = "https://example.org:" + port + "/movies";
  Curled page;
  ASSERT_TRUE(testutil::eventually(
      [&] {
        page = curl(dir, with({subdomain + "/movies/"}));
        return page.statuses == std::vector<int>{200} || !nginx.running();
      },
      30s));
  // The wait above also ends when nginx exits, so this tells a configuration that nginx rejects
  // from a page that came back, and shows its log.
  ASSERT_TRUE(nginx.running()) << testing::PrintToString(nginx.logLines());
  EXPECT_NE(page.body.find("<html"), std::string::npos);

  // A vote on the subdomain, by the lone room's root path, and one on the
  // sub-path.
  Curled a =
      curl(dir, with({"-X", "POST", "-d", nameVote("Ana", "Moon"), subdomain + "/getVotes"}));
  EXPECT_EQ(a.statuses, std::vector<int>{200});
  EXPECT_EQ(a.body, "Vote recorded successfully");
  Curled b =
      curl(dir, with({"-X", "POST", "-d", nameVote("Bo Smith", "Arrival"), subPath + "/getVotes"}));
  EXPECT_EQ(b.statuses, std::vector<int>{200});
  EXPECT_EQ(b.body, "Vote recorded successfully");
  EXPECT_EQ(curl(dir, with({subPath + "/submissions"})).statuses, std::vector<int>{200});
  // The votes are read back from ballotbox's operator port, not through nginx. The leading line
  // break ties each match to the start of a CSV row.
  Reply csv = web::testing::get(e2e::kBallotOperatorPort, "/movies/votes.csv");
  EXPECT_NE(csv.body.find("\r\nAna,Moon,"), std::string::npos) << csv.body;
  EXPECT_NE(csv.body.find("\r\nBo Smith,Arrival,"), std::string::npos) << csv.body;

  // Every room below /vote/ of the sub-path's server: nginx names the prefix
  // in X-Forwarded-Prefix, so the redirects stay below it, and a vote there
  // reaches the room.
  const std::string prefixed = "https://example.org:" + port + "/vote";
  // Both end at the same place by different ways: "/movies" is missing its slash (301), and "/" is
  // the index of a server with one room (302), hence the two link texts below.
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"/movies", "/vote/movies/"}, {"/", "/vote/movies/"}}) {
    Curled moved = curl(dir, with({prefixed + from}));
    // curl is not told to follow redirects, so the body is that of the redirect itself.
    EXPECT_EQ(moved.body, "<a href=\"" + to + "\">" +
                              (from == "/" ? "Found" : "Moved Permanently") + "</a>.\n\n")
        << from;
  }
  Curled c = curl(
      dir, with({"-X", "POST", "-d", nameVote("Ana", "Arrival"), prefixed + "/movies/getVotes"}));
  EXPECT_EQ(c.statuses, std::vector<int>{200});
  EXPECT_EQ(c.body, "Vote recorded successfully");
  // The page must be byte for byte the one from the subdomain, so the prefix changes redirects but
  // not the room's page.
  EXPECT_EQ(curl(dir, with({prefixed + "/movies/"})).body, page.body);

  // Writing requests past the burst are answered 429 by nginx; reading ones
  // are not limited.
  std::vector<std::string> burst = {"-X", "POST", "-d", "{"};
  // The first body goes to curl()'s file, the others nowhere.
  for (int i = 0; i < 40; ++i) {
    // curl pairs each -o with a URL in order, so every URL after the first needs one of its own.
    if (i > 0) burst.insert(burst.end(), {"-o", "/dev/null"});
    burst.push_back(subPath + "/getVotes");
  }
  Curled writes = curl(dir, with(burst));
  ASSERT_EQ(writes.statuses.size(), 40u);
  // The 400s are ballotbox's answer to the broken body "{", which proves that the first 15
  // requests got through nginx. Using an invalid body also means that the burst stores no votes.
  EXPECT_EQ(std::count(writes.statuses.begin(), writes.statuses.begin() + 15, 400), 15);
  EXPECT_GT(std::count(writes.statuses.begin(), writes.statuses.end(), 429), 0)
      << testing::PrintToString(writes.statuses);
  std::vector<std::string> reads;
  for (int i = 0; i < 40; ++i) {
    if (i > 0) reads.insert(reads.end(), {"-o", "/dev/null"});
    reads.push_back(subPath + "/submissions");
  }
  Curled readStatuses = curl(dir, with(reads));
  EXPECT_EQ(std::count(readStatuses.statuses.begin(), readStatuses.statuses.end(), 200), 40);
}

// Both programs' operator ports answer a loopback Host alone, on every route,
// and refuse the POSTs that a page of another site could send; the public
// port still answers the names a proxy passes on. The README's curl and a
// Prometheus's scrape of 127.0.0.1 are answered.
TEST_F(OperatorE2ETest, OperatorPortsAnswerOnlyTheOperator) {
  ASSERT_EQ(vote(nameVote("Ana", "Moon")).status, 200);
  struct Route {
    uint16_t port;
    std::string target;
  };
  // "/" and the unknown "/nothing" are included so that the Host check is shown to come before
  // routing.
  const std::vector<Route> routes = {
      {e2e::kBallotOperatorPort, "/metrics"},
      {e2e::kBallotOperatorPort, "/health"},
      {e2e::kBallotOperatorPort, "/movies/results"},
      {e2e::kBallotOperatorPort, "/movies/votes.csv"},
      {e2e::kBallotOperatorPort, "/"},
      {e2e::kBallotOperatorPort, "/nothing"},
      {e2e::kFeedOperatorPort, "/metrics"},
      {e2e::kFeedOperatorPort, "/health"},
      {e2e::kFeedOperatorPort, "/"},
  };
  for (const Route& route : routes) {
    const std::string port = std::to_string(route.port);
    SCOPED_TRACE(port + route.target);
    // Two of the names begin with a loopback address or name and go on with another domain, which
    // a check of the beginning alone would let in.
    for (const std::string& host : std::vector<std::string>{
             "attacker.example:" + port, "attacker.example", "127.0.0.1.attacker.example:" + port,
             "localhost.attacker.example", "vote.example.org"}) {
      Reply refused = web::testing::get(route.port, route.target, {{"Host", host}});
      EXPECT_EQ(refused.status, 421) << host;
      EXPECT_EQ(refused.body, "Misdirected Request\n") << host;
    }
    for (const std::string& host :
         {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port, std::string("LOCALHOST")}) {
      // The check is for anything but 421, since "/nothing" has no 200 to give. The hosts cover
      // IPv6, capitals and a missing port.
      EXPECT_NE(web::testing::get(route.port, route.target, {{"Host", host}}).status, 421) << host;
    }
  }
  EXPECT_EQ(
      web::testing::get(e2e::kBallotPort, "/movies/submissions", {{"Host", "vote.example.org"}})
          .status,
      200);

  const fs::path backups = data_.path() / "backups";
  struct Post {
    web::testing::Fields fields;
    unsigned status;
  };
  // Most entries carry a single reason for refusal, to show that it is enough alone: a foreign
  // Origin, a cross-site fetch or a form's content type. The last has the port's own Origin and is
  // still refused for its content type.
  const std::vector<Post> posts = {
      {{{"Host", "attacker.example:9082"}}, 421},
      {{{"Origin", "https://attacker.example"}, {"Content-Type", "text/plain"}}, 403},
      {{{"Origin", "https://attacker.example"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Content-Type", "application/x-www-form-urlencoded"}}, 403},
      {{{"Content-Type", "multipart/form-data; boundary=b"}}, 403},
      {{{"Content-Type", "text/plain;charset=UTF-8"}, {"Origin", "http://127.0.0.1:9082"}}, 403},
  };
  for (const Post& post : posts) {
    SCOPED_TRACE(testing::PrintToString(post.fields));
    EXPECT_EQ(web::testing::post(e2e::kBallotOperatorPort, "/backup", "", post.fields).status,
              post.status);
    // A status alone would not show that a backup was made before the refusal, so the folder must
    // be missing or empty after each try.
    EXPECT_FALSE(fs::exists(backups) && !fs::is_empty(backups));
  }
  // The counterpart of the refused ones: the same headers with acceptable values are let through,
  // so their mere presence is no reason to refuse.
  EXPECT_EQ(web::testing::post(e2e::kBallotOperatorPort, "/backup", "",
                               {{"Origin", "http://127.0.0.1:9082"},
                                {"Sec-Fetch-Site", "same-origin"},
                                {"Content-Type", "application/json"}})
                .status,
            200);
  if (!onPath("curl").empty()) {
    // The README's own commands.
    EXPECT_EQ(curl(data_.path(), {"-fsS", "-X", "POST", "http://127.0.0.1:9082/backup"}).statuses,
              std::vector<int>{200});
    EXPECT_EQ(curl(data_.path(), {"http://127.0.0.1:9083/health"}).statuses, std::vector<int>{200});
    EXPECT_EQ(curl(data_.path(),
                   {"-H", "Host: attacker.example:9082", "http://127.0.0.1:9082/movies/votes.csv"})
                  .statuses,
              std::vector<int>{421});
    // With -d curl adds the content type of a form by itself, which is why this one is refused
    // while the one above is not.
    EXPECT_EQ(
        curl(data_.path(), {"-X", "POST", "-d", "x", "http://127.0.0.1:9082/backup"}).statuses,
        std::vector<int>{403});
  }
}

// A loop of backups from many clients at once: one at a time is made, the
// others answered 409; never more than the three kept stay; votes go on.
TEST_F(OperatorE2ETest, BackupLoopKeepsTheNewestThree) {
  // The running ballotbox has to go first because the ports are fixed. Assigning directly would
  // start the new one while the old one still held them.
  ballotbox_.reset();
  ballotbox_ = e2e::startBallotbox(data_, std::nullopt, {"--keep-backups", "3"});
  ASSERT_TRUE(ballotbox_);
  ASSERT_TRUE(testutil::eventually(
      [&] { return ballotbox_->waitForLog("Fetched 2 users (most recent post: 200)", 0ms); }));
  ASSERT_EQ(vote(nameVote("Ana", "Moon")).status, 200);
  const fs::path backups = data_.path() / "backups";
  // The error code makes a folder that does not exist yet count as 0 instead of throwing.
  auto sets = [&] {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(backups, ec)) n += entry.is_directory();
    return n;
  };
  std::atomic<int> made{0};
  std::atomic<int> busy{0};
  std::atomic<size_t> most{0};
  std::vector<std::string> odd;
  std::mutex oddLock;
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      // Each client keeps one connection for its 40 requests, so the load falls on the backups
      // rather than on connecting.
      web::testing::Connection connection(e2e::kBallotOperatorPort, 30s);
      for (int i = 0; i < 40; ++i) {
        Reply reply = connection.request(boost::beast::http::verb::post, "/backup", "");
        if (reply.status == 200) {
          made.fetch_add(1);
          // Each answered backup has removed what it made old: the three
          // kept and at most one being made beside them.
          size_t now = sets();
          // Raises `most` to `now` unless another thread has already stored more. A failed
          // exchange reloads `seen` and the comparison runs again: with 3 stored and 4 seen here,
          // it ends when 4 is in place or a larger value is found.
          for (size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
        } else if (reply.status == 409 &&
                   reply.body == "A backup is being made: try again when it is done\n") {
          busy.fetch_add(1);
        } else {
          std::lock_guard lock(oddLock);
          odd.push_back(std::to_string(reply.status) + " " + reply.body + reply.error);
          // The client stops at its first unexpected answer, so the sum checked after the joins
          // then falls short of 320 as well.
          return;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_TRUE(odd.empty()) << testing::PrintToString(odd);
  EXPECT_EQ(made + busy, 8 * 40);
  // At least three must have been made, or the final count of three directories could not be
  // reached.
  EXPECT_GE(made.load(), 3);
  // Four is the three kept plus the one being written when a client happens to count.
  EXPECT_LE(most.load(), 4u);
  EXPECT_EQ(sets(), 3u);
  std::printf("backup loop: %d made, %d answered 409, at most %zu directories seen\n", made.load(),
              busy.load(), most.load());
  EXPECT_EQ(vote(nameVote("Bo Smith", "Arrival")).status, 200);
}

// A scrape's series, one a sample line: its name and labels, in order.
std::vector<std::string> seriesOf(const std::string& text) {
  std::vector<std::string> series;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Cuts at the last space because label values may hold spaces themselves: `x{room="a b"} 2`
    // gives `x{room="a b"}`. This relies on samples without a timestamp.
    if (!line.empty() && line[0] != '#') series.push_back(line.substr(0, line.rfind(' ')));
  }
  return series;
}

// The value of the sample `series` (name and labels) in a scrape, or none.
std::optional<double> sampleValue(const std::string& text, const std::string& series) {
  // The newline in front and the space behind make the match a whole sample name. A missing series
  // gives no value, which a test can tell from a series at 0.
  const std::string key = "\n" + series + " ";
  const size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + key.size()));
}

// A thousand rooms of the same bot files, scraped by promtool right after the
// start and again after votes of every way and a fetch of every document:
// both scrapes hold the same series (every one there, at 0, from the start),
// well under 30,000, at most 25 naming any one room, and none with a room's
// path in its route.
TEST(OperatorScaleTest, AThousandRoomsKeepEverySeriesFromTheStartWithinBounds) {
  TempDir data("operator_scale");
  needTool("promtool", data);
  constexpr int kRooms = 1000;
  // The first room is written in full; the others copy its two databases, so every room has the
  // same two members and the same suggestions.
  e2e::writeRoom(data, "room1.yaml", "!room1:x", "_room1_x", "vote_path: room1\n");
  for (int k = 2; k <= kRooms; ++k) {
    const std::string id = std::to_string(k);
    data.write("configs/room" + id + ".yaml",
               "room_id: \"!room" + id + ":x\"\nvote_path: room" + id + "\n");
    for (const char* kind : {"suggestions", "users"}) {
      // The file name follows from the room ID with "!" and ":" turned into underscores:
      // "!room7:x" gives suggestions__room7_x.db.
      fs::copy_file(data.path() / (std::string(kind) + "__room1_x.db"),
                    data.path() / (std::string(kind) + "__room" + id + "_x.db"));
    }
  }
  auto roomfeed = e2e::startRoomfeed(data);
  ASSERT_TRUE(roomfeed);
  auto ballotbox = e2e::startBallotbox(data);
  ASSERT_TRUE(ballotbox);
  struct Program {
    const char* name;
    uint16_t port;
    std::string start;
  };
  Program programs[] = {{"ballotbox", e2e::kBallotOperatorPort, {}},
                        {"roomfeed", e2e::kFeedOperatorPort, {}}};
  // The first scrape is stored before any request that votes, since it is the list of series that
  // the later scrape is compared with.
  for (Program& p : programs) {
    Reply first = web::testing::get(p.port, "/metrics");
    ASSERT_EQ(first.status, 200) << p.name;
    p.start = first.body;
  }
  // Before any vote or fetch of a voter, each of its series is there at 0.
  const std::string& start = programs[0].start;
  for (const char* series : {
           "ballotbox_votes_total{room=\"room1\",way=\"name\",result=\"accepted\"}",
           "ballotbox_votes_total{room=\"room1000\",way=\"matrix\",result=\"refused\"}",
           "ballotbox_votes_refused_total{way=\"name\",reason=\"forbidden\"}",
           "ballotbox_votes_refused_total{way=\"nostr\",reason=\"bad_request\"}",
           "ballotbox_http_requests_total{route=\"getVotes\",code=\"200\"}",
           "ballotbox_http_requests_total{route=\"verifyVote\",code=\"other\"}",
           "ballotbox_http_request_duration_seconds_count{route=\"matrixVote\"}",
           "ballotbox_room_stored_votes{room=\"room500\"}",
       }) {
    // A missing series has no value and so differs from 0, which means this checks presence as
    // well as the count.
    EXPECT_EQ(sampleValue(start, series), 0) << series;
  }

  // Every room's feed copies come, then votes of each way in one room and
  // each document of another.
  EXPECT_TRUE(testutil::eventually(
      [&] {
        const std::string text = web::testing::get(e2e::kBallotOperatorPort, "/metrics").body;
        // A sample of 28 rooms, 1, 38, 75 and so on up to 1000, is looked up in one scrape, which
        // keeps each round of polling cheap.
        for (int k = 1; k <= kRooms; k += 37) {
          if (sampleValue(text, "ballotbox_room_up{room=\"room" + std::to_string(k) + "\"}") != 1)
            return false;
        }
        return sampleValue(text, "ballotbox_room_up{room=\"room1000\"}") == 1;
      },
      120s));
  ASSERT_EQ(web::testing::post(e2e::kBallotPort, "/room7/getVotes", nameVote("Ana", "Moon")).status,
            200);
  ASSERT_EQ(
      web::testing::post(e2e::kBallotPort, "/room7/getVotes", nameVote("Nobody", "Moon")).status,
      403);
  // One broken body for each way of voting. Together with the two votes before, room7 has one
  // accepted and two refused by name, and one refused each by nostr and matrix.
  for (const char* route : {"/room7/getVotes", "/room7/verifyVote", "/room7/matrixVote"})
    EXPECT_EQ(web::testing::post(e2e::kBallotPort, route, "{").status, 400) << route;
  for (const char* path : {"/room9/subs", "/room9/users"})
    EXPECT_EQ(web::testing::get(e2e::kFeedPort, path).status, 200) << path;

  for (const Program& p : programs) {
    SCOPED_TRACE(p.name);
    Reply after = web::testing::get(p.port, "/metrics");
    ASSERT_EQ(after.status, 200);
    Checked checked = promtoolCheck(data, p.name, after.body);
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_TRUE(checked.output.find("error") == std::string::npos) << checked.output;
    const std::vector<std::string> series = seriesOf(after.body);
    // The order counts too. A series that first appeared with a vote or a fetch would make the two
    // lists differ.
    EXPECT_EQ(series, seriesOf(p.start));
    EXPECT_LT(series.size(), 30000u);
    // The series naming each room, by its room label; no route names a path.
    std::map<std::string, size_t> perRoom;
    const std::regex room("room=\"([^\"]*)\"");
    for (const std::string& one : series) {
      std::smatch m;
      if (std::regex_search(one, m, room)) ++perRoom[m[1]];
      EXPECT_EQ(one.find("route=\"/room"), std::string::npos) << one;
    }
    // Together with the limit below this shows that every room has series and that no label names
    // a room that does not exist.
    EXPECT_EQ(perRoom.size(), size_t{kRooms});
    size_t most = 0;
    for (const auto& [name, n] : perRoom) most = std::max(most, n);
    EXPECT_LE(most, 25u);
    std::printf("%s at %d rooms: %zu series, at most %zu naming one room, %zu bytes\n", p.name,
                kRooms, series.size(), most, after.body.size());
  }
  const std::string ballot = web::testing::get(e2e::kBallotOperatorPort, "/metrics").body;
  // The refused votes by name are the 403 for "Nobody" and the 400 for the broken body, which is
  // also why forbidden is 1 and not 2.
  for (const auto& [series, value] : {
           std::pair{"ballotbox_votes_total{room=\"room7\",way=\"name\",result=\"accepted\"}", 1},
           std::pair{"ballotbox_votes_total{room=\"room7\",way=\"name\",result=\"refused\"}", 2},
           std::pair{"ballotbox_votes_total{room=\"room7\",way=\"nostr\",result=\"refused\"}", 1},
           std::pair{"ballotbox_votes_refused_total{way=\"name\",reason=\"forbidden\"}", 1},
           std::pair{"ballotbox_votes_refused_total{way=\"matrix\",reason=\"bad_request\"}", 1},
           std::pair{"ballotbox_http_requests_total{route=\"getVotes\",code=\"400\"}", 1},
           std::pair{"ballotbox_room_stored_votes{room=\"room7\"}", 1},
           std::pair{"ballotbox_room_members{room=\"room7\"}", 2},
       }) {
    EXPECT_EQ(sampleValue(ballot, series), value) << series;
  }
}

}  // namespace
