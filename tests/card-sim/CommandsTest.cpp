// The commands the simulator takes on stdin, run against two cards whose
// uhid descriptor is one end of a socket pair: the test holds the other end,
// where the kernel would be, and sees every event a card writes there.
#include <gtest/gtest.h>
#include <linux/uhid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CardBytes.h"
#include "Commands.h"
#include "EventLog.h"
#include "UhidCard.h"

namespace {

using namespace cardsim;
using Strings = std::vector<std::string>;

// Two cards with their commands; card 0 is named "card 0", card 1 "card 1".
class TwoCards {
public:
    // The work is in a separate function because gtest's ASSERT macros return from the function
    // they stand in, which a constructor does not allow.
    TwoCards() { build(); }
    TwoCards(const TwoCards&) = delete;
    TwoCards& operator=(const TwoCards&) = delete;
    ~TwoCards() {
        // Closes only the test's ends; the other end of each pair was handed to its card. An entry
        // still at -1 after a failed build makes close return an error and nothing more.
        for (int fd : kernel_) {
            ::close(fd);
        }
    }

    void build() {
        // The two cards differ in every limit and power, so each status report tells which card
        // sent it.
        const CardState states[] = {{{200, 150, 100}, {50, 50, 50}}, {{10, 20, 30}, {1, 2, 3}}};
        for (int i = 0; i < 2; ++i) {
            int ends[2];
            // SOCK_SEQPACKET keeps message boundaries, so one read returns one event.
            // SOCK_NONBLOCK lets the read loop in uhid() end when nothing is left, where a
            // blocking socket would hang the test.
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends),
                      0);
            kernel_[i] = ends[1];
            CardConfig config;
            config.name = "card %d";
            config.initial = states[i];
            cards_.push_back(std::make_unique<UhidCard>(i, config, ends[0], log_));
            ASSERT_TRUE(cards_.back()->plug());
        }
        // Commands gets plain pointers; the cards stay owned by cards_.
        commands =
            std::make_unique<Commands>(std::vector<Card*>{cards_[0].get(), cards_[1].get()}, log_);
        // Plugging in has already logged and written creation events. Both are read and thrown
        // away here, so that a test sees only what its own commands cause.
        lines();
        uhid();
    }

    // Runs floods to their end, as the event loop does.
    void runFloods() {
        // Each round gives every flooding card one step. The fixed number of rounds is far above
        // the floods used here, and a flood that never finished would fail a comparison instead of
        // hanging.
        for (int step = 0; step < 100; ++step) {
            for (auto& card : cards_) {
                if (card->flooding()) {
                    card->floodStep();
                }
            }
        }
    }

    // The lines written since the last call, without their time stamps and
    // report descriptors.
    Strings lines() {
        Strings out;
        std::istringstream in(out_.str());
        for (std::string l; std::getline(in, l);) {
            // Each line must parse as JSON on its own. Time stamps differ from run to run, so
            // their presence is checked before they are removed; erasing a key that a line lacks
            // does nothing.
            Json line = Json::parse(l);
            EXPECT_TRUE(line.contains("t_ms")) << l;
            line.erase("t_ms");
            line.erase("descriptor");
            out.push_back(line.dump());
        }
        // Empties the stream, which is what makes the next call return only newer lines.
        out_.str("");
        return out;
    }

    // What the cards wrote to uhid since the last call: "0 create card 0",
    // "1 input 00 0a ...", "0 destroy".
    Strings uhid() {
        Strings out;
        // Reads card 0 to the end before card 1, so the result is grouped by card and not by time.
        // Status reports sent by cards 1, 0, 1 come back as 0, 1, 1, while lines() keeps their
        // real order.
        for (int i = 0; i < 2; ++i) {
            uhid_event ev{};
            // Ends on the error a non-blocking read gives when the socket is empty, or on an event
            // that is not full size.
            while (::read(kernel_[i], &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev)) {
                std::string what = std::to_string(i) + " ";
                if (ev.type == UHID_CREATE2) {
                    what += "create " + std::string(reinterpret_cast<char*>(ev.u.create2.name));
                } else if (ev.type == UHID_DESTROY) {
                    what += "destroy";
                } else if (ev.type == UHID_INPUT2) {
                    // Shows only the bytes counted by the size field, not the whole fixed buffer.
                    what += "input " + hexBytes({ev.u.input2.data, ev.u.input2.size});
                } else {
                    what += "event " + std::to_string(ev.type);
                }
                out.push_back(what);
            }
        }
        return out;
    }

    // The host writes an output report to card `i`'s node.
    void output(int i, std::vector<uint8_t> bytes) {
        uhid_event ev{};
        ev.type = UHID_OUTPUT;
        // The event is sent at its full fixed size, so this field alone tells the card how many
        // bytes are the report.
        ev.u.output.size = static_cast<uint16_t>(bytes.size());
        ev.u.output.rtype = UHID_OUTPUT_REPORT;
        std::memcpy(ev.u.output.data, bytes.data(), bytes.size());
        ASSERT_EQ(::write(kernel_[i], &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
        // Lets the card handle the event at once on this thread, so its log lines and answer are
        // there when output() returns.
        cards_[static_cast<std::size_t>(i)]->drainEvents();
    }

    std::unique_ptr<Commands> commands;

private:
    // Declared before log_, which is built on a reference to it.
    std::ostringstream out_;
    EventLog log_{out_};
    int kernel_[2] = {-1, -1};
    std::vector<std::unique_ptr<UhidCard>> cards_;
};

// The end of the line for card 0's starting state: limits 200, 150, 100 are c8 96 64, each power
// of 50 is 32, and a zero byte stands on either side.
const std::string kStatus0 =
    R"("name":"card 0","reason":"command","bytes":"00 c8 96 64 32 32 32 00","length":8})";
const std::string kStatus1 =
    R"("name":"card 1","reason":"command","bytes":"00 0a 14 1e 01 02 03 00","length":8})";
const std::string kSent0 = R"({"event":"status-sent","card":0,)" + kStatus0;
const std::string kSent1 = R"({"event":"status-sent","card":1,)" + kStatus1;
// The same report as the host end of the socket sees it, in the form uhid() returns.
const std::string kInput0 = "0 input 00 c8 96 64 32 32 32 00";
const std::string kInput1 = "1 input 00 0a 14 1e 01 02 03 00";

// Puts the message in without JSON escaping, so it serves only for messages with no double quote
// or backslash.
std::string error(const std::string& message) {
    return R"({"event":"error","message":")" + message + R"("})";
}
std::string unknown(const std::string& line) {
    return error("unknown command '" + line + "' (try 'help')");
}
const std::string kSetUsage =
    error("usage: set LA LB LC PA PB PC | set limits A B C | set powers A B C");
const std::string kFloodUsage = error("usage: flood COUNT [UNPLUG_AFTER]");
const std::string kTakeUsage =
    error("usage: take on | take off | take MS (one report per MS milliseconds)");
// Only the message, unlike the usage strings above; the table wraps it with error().
const std::string kTakeUhid0 =
    "card 0: 'take' needs a card on the USB path (--usb); uhid never holds up a write";

// One run on two fresh cards: the whole input is fed at once, then all log lines and all events
// are compared.
struct Case {
    const char* input;  // what comes in on stdin
    Strings lines;      // what the cards print, without time stamps
    Strings uhid;       // what the cards write to uhid
    bool quit = false;
};

// A prefix such as @1 picks a card for its own line only, while "card 1" changes the choice for
// later lines: after it, status goes to card 1, @0 status to card 0, and the next status to card 1
// again. The number of words is judged before their values: "flood 3 y" gets the usage text, but
// "flood 1 2 3" is an unknown command. "flood 5 2" sends two reports and then unplugs, so three
// are never sent. After quit, the status line behind it is not run.
const Case kCases[] = {
    // what each command does
    {"status\n", {kSent0}, {kInput0}},
    {"@1 status\n", {kSent1}, {kInput1}},
    {"card 1\nstatus\n@0 status\nstatus\n",
     {R"({"event":"selected","card":1})", kSent1, kSent0, kSent1},
     {kInput0, kInput1, kInput1}},
    {"set 1 2 3 4 5 6\nstatus\n",
     {R"({"event":"set","card":0,"limits":[1,2,3],"powers":[4,5,6]})",
      R"({"event":"status-sent","card":0,"name":"card 0","reason":"command","bytes":"00 01 02 03 04 05 06 00","length":8})"},
     {"0 input 00 01 02 03 04 05 06 00"}},
    {"@1 set limits 0x10 0 255\n@1 set powers 7 8 9\n",
     {R"({"event":"set","card":1,"limits":[16,0,255],"powers":[1,2,3]})",
      R"({"event":"set","card":1,"limits":[16,0,255],"powers":[7,8,9]})"},
     {}},
    {"@1 answer off\nanswer on\n",
     {R"({"event":"answer","card":1,"on":false})", R"({"event":"answer","card":0,"on":true})"},
     {}},
    {"unplug\nplug\n",
     {R"({"event":"destroyed","card":0,"name":"card 0"})",
      R"({"event":"created","card":0,"name":"card 0","phys":"pelgrid-card-sim/card0","uniq":"","vendor":"0x0000","product":"0x0016","input_length":8,"output_length":8,"limits":[200,150,100],"powers":[50,50,50]})"},
     {"0 destroy", "0 create card 0"}},
    {"@1 flood 3\n",
     {R"({"event":"flood-started","card":1,"reason":"command","count":3,"unplug_after":-1})",
      R"({"event":"flood-finished","card":1,"how":"done","sent":3})"},
     {kInput1, kInput1, kInput1}},
    {"flood 5 2\n",
     {R"({"event":"flood-started","card":0,"reason":"command","count":5,"unplug_after":2})",
      R"({"event":"flood-finished","card":0,"how":"unplugged","sent":2})",
      R"({"event":"destroyed","card":0,"name":"card 0"})"},
     {kInput0, kInput0, "0 destroy"}},
    {"list\n",
     {R"({"event":"card","card":0,"name":"card 0","phys":"pelgrid-card-sim/card0","uniq":"","plugged":true,"answer":true,"limits":[200,150,100],"powers":[50,50,50]})",
      R"({"event":"card","card":1,"name":"card 1","phys":"pelgrid-card-sim/card1","uniq":"","plugged":true,"answer":true,"limits":[10,20,30],"powers":[1,2,3]})"},
     {}},
    {"mark  step  one \"x\"\n@1 mark\n",
     {R"({"event":"mark","text":"step  one \"x\""})", R"({"event":"mark","text":""})"},
     {}},
    // words are separated by blanks and tabs; a line may end in \r\n
    {" \t@1 \t status  \r\n\n   \n", {kSent1}, {kInput1}},
    {"quit\nstatus\n", {}, {}, true},
    {"exit\n", {}, {}, true},
    // what cannot be done changes nothing and says why
    {"@2 status\n@x status\n@ status\n",
     {error("no card 2"), error("no card x"), error("no card ")},
     {}},
    {"@1\n", {error("no command after card number")}, {}},
    {"card 2\nstatus\n", {error("no card 2"), kSent0}, {kInput0}},
    {"set limits 1 2\nset 1 2 3\nset volume 1 2 3\n", {kSetUsage, kSetUsage, kSetUsage}, {}},
    {"set 1 2 3 4 5 256\nset powers 1 -2 3\n",
     {error("'256' is not a number 0..255"), error("'-2' is not a number 0..255")},
     {}},
    {"flood 0\nflood x\nflood 3 y\nflood 1 2 3\nflood\n",
     {kFloodUsage, kFloodUsage, kFloodUsage, unknown("flood 1 2 3"), unknown("flood")},
     {}},
    {"unplug\nunplug\nflood 3\n",
     {R"({"event":"destroyed","card":0,"name":"card 0"})", error("card 0 is not plugged in"),
      error("card 0 is not plugged in")},
     {"0 destroy"}},
    {"plug\n", {error("card 0 is already plugged in")}, {}},
    // a uhid card cannot hold up the host's writes
    {"take off\n@1 take 50\n",
     {error(kTakeUhid0), error("card 1: 'take' needs a card on the USB path (--usb); uhid never "
                               "holds up a write")},
     {}},
    {"take maybe\ntake 0\ntake\n", {kTakeUsage, kTakeUsage, unknown("take")}, {}},
    {"answer maybe\nstatus now\nlist all\nbogus\n",
     {unknown("answer maybe"), unknown("status now"), unknown("list all"), unknown("bogus")},
     {}},
};

TEST(Commands, EachLineIsOneCommand) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.input);
        // New cards for each case, so an unplugged card or a changed state does not carry over.
        TwoCards cards;
        cards.commands->feed(c.input);
        // A flood command only starts the flood; the reports and the finishing line come from
        // these steps.
        cards.runFloods();
        EXPECT_EQ(cards.lines(), c.lines);
        EXPECT_EQ(cards.uhid(), c.uhid);
        EXPECT_EQ(cards.commands->quitRequested(), c.quit);
    }
}

TEST(Commands, LineCanComeInPiecesAndTheLastNeedsNoNewline) {
    TwoCards cards;
    cards.commands->feed("sta");
    EXPECT_TRUE(cards.lines().empty()) << "a line runs once it is complete";
    // Completes the first line and begins a second one in the same piece. Only the first may run;
    // the rest is kept.
    cards.commands->feed("tus\n@1 sta");
    EXPECT_EQ(cards.lines(), Strings{kSent0});
    cards.commands->feed("tus");
    // Runs the line still waiting for its newline, "@1 status", as the end of input completes it.
    cards.commands->endOfInput();
    EXPECT_EQ(cards.lines(), Strings{kSent1});
    EXPECT_EQ(cards.uhid(), (Strings{kInput0, kInput1}));
}

TEST(Commands, StatusRequestIsAnsweredUnlessAnswerIsOff) {
    TwoCards cards;
    const std::vector<uint8_t> request = cardbytes::statusRequest();
    // The log line for the request itself. It shows the state after the report, which a request
    // leaves as it was, and is expected whether or not the card answers.
    const std::string report =
        R"({"event":"report","card":1,"name":"card 1","command":"a","known":true,"report_type":1,"bytes":"00 61 00 00 00 00 00 00 00","length":9,"limits":[10,20,30],"powers":[1,2,3]})";
    const std::string answer =
        R"({"event":"status-sent","card":1,"name":"card 1","reason":"request","bytes":"00 0a 14 1e 01 02 03 00","length":8})";
    cards.output(1, request);
    EXPECT_EQ(cards.lines(), (Strings{report, answer}));
    EXPECT_EQ(cards.uhid(), Strings{kInput1});

    cards.commands->feed("@1 answer off\n");
    // Drops the line that confirms "answer off", so that the next comparison sees only the report.
    cards.lines();
    cards.output(1, request);
    // The request is still logged, but neither a status-sent line nor an input event follows.
    EXPECT_EQ(cards.lines(), Strings{report});
    EXPECT_TRUE(cards.uhid().empty());

    // The byte 0x01 stands where a command letter would. The state in the log line is card 0's
    // starting state, so the report changed nothing.
    cards.output(0, {0x00, 0x01});
    EXPECT_EQ(
        cards.lines(),
        Strings{
            R"({"event":"report","card":0,"name":"card 0","command":null,"known":false,"report_type":1,"bytes":"00 01","length":2,"limits":[200,150,100],"powers":[50,50,50]})"})
        << "a command byte that is no letter is null";
}

TEST(EventLog, EventFirstTimeLastAndTextThatIsNotUtf8Replaced) {
    std::ostringstream out;
    EventLog log(out);
    // The text holds a byte that is not valid UTF-8, a newline and quotes, each of which could
    // break a log of one JSON object per line.
    log.emit("mark", {{"text", "a\xff\n\"b\""}, {"card", 2}});
    log.emit("ready");
    const std::string text = out.str();
    ASSERT_EQ(text.back(), '\n');
    std::istringstream in(text);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    // Cuts the line before the time stamp, whose value varies. The byte 0xff has become ef bf bd,
    // the UTF-8 form of the replacement character U+FFFD, and the newline is escaped, so the event
    // still fills exactly one line.
    EXPECT_EQ(first.substr(0, first.find(",\"t_ms\":")),
              "{\"event\":\"mark\",\"text\":\"a\xef\xbf\xbd\\n\\\"b\\\"\",\"card\":2");
    Json line = Json::parse(first);
    // Works because this JSON type keeps keys in the order they were added; the expected lines of
    // the other tests depend on that order too.
    EXPECT_EQ(std::prev(line.end()).key(), "t_ms");
    EXPECT_GE(line.at("t_ms"), 0);
    // An event without fields still gets its name first and the time stamp after it.
    EXPECT_EQ(second.substr(0, second.find(",\"t_ms\":")), R"({"event":"ready")");
}

}  // namespace
