#include "Commands.h"

#include <QEventLoop>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <variant>

#include "Channels.h"
#include "ExitCodes.h"
#include "Fade.h"
#include "Options.h"
#include "Output.h"
#include "Session.h"
#include "StopSignals.h"

namespace ctl {

namespace {

// How often `set` sends the change again when the status read back differs,
// and how long it lets other programs answer that status first.
constexpr int kChangeRetries = 2;
constexpr int kSettleMs = 250;

struct Failure {
    int code = kOk;
    std::string message;
};

// When a card stops answering, and what that means for a change.
enum class Stage {
    Reading,       // status: nothing else goes out
    BeforeChange,  // set: the change was not sent
    AfterChange,   // set: the change went out, the status read back did not come
};

Failure gone(const CardInfo& card, Stage stage) {
    const std::string what = "card " + describe(card) + " was unplugged";
    switch (stage) {
        case Stage::Reading:
            return {kCardGone, what + ": plug it in and run the command again"};
        case Stage::BeforeChange:
            return {kCardGone, what +
                                   " before the change went out (nothing changed): plug it in "
                                   "and run the command again"};
        case Stage::AfterChange:
            break;
    }
    return {kCardGone, what +
                           " after the change went out, before its status came back: plug "
                           "it in and check it with 'pelgrid-ctl status'"};
}

Failure noAccess(const CardInfo& card) {
    return {kNoAccess, "no read/write access to " + describe(card) +
                           ": see \"The card is listed but does not react\" in the README"};
}

Failure writeFailed(const CardInfo& card, const hid::WriteResult& written, int timeoutMs,
                    Stage stage) {
    const int error = written.error;
    if (written.timedOut) {
        std::string message = "card " + describe(card) +
                              " is not taking reports: it took none within " +
                              std::to_string(timeoutMs) + " ms";
        if (stage == Stage::AfterChange) {
            message += " (the change went out before)";
        }
        return {kTimeout, message + ": unplug it, plug it in again and retry"};
    }
    if (error == ENODEV) {
        return gone(card, stage);
    }
    if (error == EACCES || error == EPERM) {
        return noAccess(card);
    }
    return {kCardGone, "writing to card " + describe(card) + " failed (" + std::strerror(error) +
                           "): unplug it, plug it in again and retry"};
}

// Sends the status request and waits for the answer.
std::variant<cardreports::Status, Failure> readStatus(Session& session, const CardInfo& card,
                                                      int timeoutMs, Stage stage) {
    const hid::WriteResult written = session.send(cardreports::statusRequest(), timeoutMs);
    if (!written.ok()) {
        return writeFailed(card, written, timeoutMs, stage);
    }
    if (auto status = session.waitForStatus(timeoutMs)) {
        return *status;
    }
    if (session.targetGone()) {
        return gone(card, stage);
    }
    std::string message =
        "card " + describe(card) + " did not answer within " + std::to_string(timeoutMs) + " ms";
    if (stage == Stage::AfterChange) {
        message += " after the change went out";
    }
    return Failure{kTimeout, message + ": try again, or allow more time with --timeout MS"};
}

class Commands {
public:
    Commands(const Options& options, hid::HidSystem& system, std::ostream& out)
        : options_(options), system_(system), printer_(out, options.json) {}

    std::variant<int, Failure> run() {
        switch (options_.command) {
            case Command::List:
                return list();
            case Command::Status:
                return status();
            case Command::Set:
                return set();
            case Command::Watch:
                return watch();
        }
        return kOk;
    }

    // The system's error number of the first line that could not be
    // written, else 0.
    int outputFailure() const { return printer_.failure(); }

private:
    int list() {
        Session session(system_);
        std::vector<CardInfo> cards;
        for (const hid::HidDevice* device : session.cards()) {
            cards.push_back(CardInfo::of(*device));
        }
        printer_.list(cards);
        return kOk;
    }

    // The card --card names (or the only one), which this user may write to.
    std::variant<CardInfo, Failure> target(Session& session) {
        const Selection selection = selectCard(session.cards(), options_.card);
        if (selection.device == nullptr) {
            return Failure{selection.code, selection.error};
        }
        CardInfo card = CardInfo::of(*selection.device);
        if (!card.readWrite) {
            return noAccess(card);
        }
        session.setTarget(selection.device);
        return card;
    }

    // The card the command addresses, and the status it reports now.
    struct Reading {
        CardInfo card;
        cardreports::Status status;
    };
    std::variant<Reading, Failure> read(Session& session, Stage stage) {
        const auto card = target(session);
        if (const auto* failure = std::get_if<Failure>(&card)) {
            return *failure;
        }
        const CardInfo& info = std::get<CardInfo>(card);
        const auto status = readStatus(session, info, options_.timeoutMs, stage);
        if (const auto* failure = std::get_if<Failure>(&status)) {
            return *failure;
        }
        return Reading{info, std::get<cardreports::Status>(status)};
    }

    std::variant<int, Failure> status() {
        Session session(system_);
        const auto now = read(session, Stage::Reading);
        if (const auto* failure = std::get_if<Failure>(&now)) {
            return *failure;
        }
        printer_.status(std::get<Reading>(now).card, std::get<Reading>(now).status);
        return kOk;
    }

    std::variant<int, Failure> set() {
        // A power above the limit given with it: refused before any card is
        // looked for, let alone asked.
        if (auto refusal = contradiction(options_.powers, options_.limits)) {
            return Failure{kRefused, *refusal};
        }
        Session session(system_);
        const auto now = read(session, Stage::BeforeChange);
        if (const auto* failure = std::get_if<Failure>(&now)) {
            return *failure;
        }
        const CardInfo& info = std::get<Reading>(now).card;
        const auto plan =
            planChange(std::get<Reading>(now).status, options_.powers, options_.limits);
        if (const auto* refusal = std::get_if<std::string>(&plan)) {
            return Failure{kRefused, *refusal};
        }
        const cardreports::Status& values = std::get<Plan>(plan).values;
        const cardreports::ReportBuffer report =
            std::get<Plan>(plan).sendLimits
                ? cardreports::limitsReport(values.limits, values.powers)
                : cardreports::powerReport(values.powers);
        bool faded = false;
        if (options_.fade.count() > 0) {
            if (auto stopped =
                    fadeTo(session, info, std::get<Reading>(now).status, std::get<Plan>(plan))) {
                return *stopped;
            }
            faded = true;
        }
        // A panel that shows this card answers every status report with
        // power reports of the values it carries: its answer to the status
        // read above may reach the card after the change and undo it. The
        // status read back tells; then the change goes out again once the
        // panel has answered that status too.
        for (int attempt = 0;; ++attempt) {
            // After a fade, the first look is at what the fade left.
            const hid::WriteResult written = faded && attempt == 0
                                                 ? hid::WriteResult{0, 0, false}
                                                 : session.send(report, options_.timeoutMs);
            if (!written.ok()) {
                return writeFailed(info, written, options_.timeoutMs,
                                   attempt == 0 ? Stage::BeforeChange : Stage::AfterChange);
            }
            const auto after = readStatus(session, info, options_.timeoutMs, Stage::AfterChange);
            if (const auto* failure = std::get_if<Failure>(&after)) {
                return *failure;
            }
            const cardreports::Status& holds = std::get<cardreports::Status>(after);
            if (holds == values) {
                printer_.status(info, holds);
                return kOk;
            }
            if (attempt == kChangeRetries) {
                printer_.status(info, holds);
                return Failure{kTimeout, "card " + describe(info) +
                                             " holds other values than were sent: another program "
                                             "wrote to it at the same time; run the command again"};
            }
            session.pause(kSettleMs);
            if (session.targetGone()) {
                return gone(info, Stage::AfterChange);
            }
        }
    }

    // The fade of `set --fade`: the limits at once, then the named powers
    // from what the card holds (`now`) to the plan's, over the fade's time.
    // Nothing when every fade reached its target; else how the command ends
    // (interrupted: the status where the fade stopped, printed; or the
    // failure).
    std::optional<std::variant<int, Failure>> fadeTo(Session& session, const CardInfo& info,
                                                     const cardreports::Status& now,
                                                     const Plan& plan) {
        bool interrupted = false;
        common::StopSignals stop([&] {
            interrupted = true;
            session.wake();
        });
        if (stop.failed()) {
            return Failure{kSystem, std::string("cannot take SIGINT, SIGTERM and SIGHUP (") +
                                        std::strerror(errno) + ")"};
        }
        hid::HidDevice* device = session.target();
        fade::Engine engine;
        int fading = 0;
        bool failed = false;
        bool written = false;
        engine.setListener({[&](hid::HidDevice&, const cardreports::Bytes&) { written = true; },
                            [&](hid::HidDevice&, std::size_t, uint8_t, fade::End end) {
                                --fading;
                                failed = failed || end == fade::End::Failed;
                                session.wake();
                            }});
        // An unplugged card is released (its pointer gone) before the loop
        // below sees it.
        session.setOnRelease([&engine](hid::HidDevice& gone) { engine.forget(gone); });
        struct Unhook {
            Session& session;
            ~Unhook() { session.setOnRelease({}); }
        } unhook{session};

        engine.setState(*device, now);
        if (plan.sendLimits) {
            if (const int error = engine.setLimits(*device, plan.values.limits)) {
                return writeFailed(info, {-1, error, false}, options_.timeoutMs,
                                   Stage::BeforeChange);
            }
        }
        for (std::size_t i = 0; i < cardreports::kChannels; ++i) {
            if (options_.powers[i]) {
                engine.fadeTo(*device, i, plan.values.powers[i], options_.fade);
                ++fading;
            }
        }
        using Clock = std::chrono::steady_clock;
        const std::chrono::milliseconds timeout(options_.timeoutMs);
        while (fading > 0 && !interrupted && !failed && !session.targetGone()) {
            // A card that takes no report for --timeout ends the command, as
            // a write does without a fade.
            std::chrono::milliseconds wait = timeout;
            if (const auto since = engine.waitingSince(*device)) {
                const auto waited =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *since);
                if (waited >= timeout) {
                    return writeFailed(info, {-1, ETIMEDOUT, true}, options_.timeoutMs,
                                       written ? Stage::AfterChange : Stage::BeforeChange);
                }
                wait = timeout - waited;
            }
            session.pause(static_cast<int>(wait.count()) + 1);
        }
        if (session.targetGone()) {
            return gone(info, written ? Stage::AfterChange : Stage::BeforeChange);
        }
        if (failed) {
            return writeFailed(info, {-1, EIO, false}, options_.timeoutMs,
                               written ? Stage::AfterChange : Stage::BeforeChange);
        }
        if (!interrupted) {
            return std::nullopt;
        }
        // Stopped where it stands: the card keeps the values last sent, and
        // the status request goes out after them.
        engine.cancel(*device);
        const auto holds = readStatus(session, info, options_.timeoutMs, Stage::AfterChange);
        if (const auto* failure = std::get_if<Failure>(&holds)) {
            return *failure;
        }
        printer_.status(info, std::get<cardreports::Status>(holds));
        return Failure{interruptedBy(stop.signal()), std::string("interrupted by SIG") +
                                                         sigabbrev_np(stop.signal()) +
                                                         ": the fade stopped where it stood"};
    }

    std::variant<int, Failure> watch() {
        QEventLoop loop;
        common::StopSignals stop([&loop] { loop.quit(); });
        if (stop.failed()) {
            return Failure{kSystem, std::string("cannot take SIGINT, SIGTERM and SIGHUP (") +
                                        std::strerror(errno) + ")"};
        }
        // A line that cannot be written ends the watch: nobody reads it.
        const auto printed = [this, &loop] {
            if (printer_.failure() != 0) {
                loop.quit();
            }
        };
        Session::Listener listener;
        listener.arrived = [this, printed](const CardInfo& card) {
            printer_.arrived(card);
            printed();
        };
        listener.left = [this, printed](const CardInfo& card) {
            printer_.left(card);
            printed();
        };
        listener.status = [this, printed](const hid::HidDevice& device,
                                          const cardreports::Status& status) {
            printer_.status(CardInfo::of(device), status);
            printed();
        };
        Session session(system_, listener);
        // The cards present arrive while the session starts, before the loop.
        if (printer_.failure() == 0) {
            loop.exec();
        }
        return kOk;
    }

    const Options& options_;
    hid::HidSystem& system_;
    Printer printer_;
};

int report(std::ostream& err, const Failure& failure) {
    err << "pelgrid-ctl: " << failure.message << '\n';
    err.flush();
    return failure.code;
}

Failure outputFailed(int error) {
    return {kOutputFailed,
            std::string("cannot write the standard output (") + std::strerror(error) + ")"};
}

}  // namespace

int run(const QStringList& arguments, hid::HidSystem& system, std::ostream& out,
        std::ostream& err) {
    // A reader that has gone makes the next write fail with EPIPE, which is
    // reported, instead of a SIGPIPE that would end the program unseen.
    const common::SigpipeIgnored sigpipeIgnored;
    const Parsed parsed = parseArguments(arguments);
    if (!parsed.options) {
        if (!parsed.error.empty()) {
            return report(err, {kUsage, parsed.error + "; see 'pelgrid-ctl --help'"});
        }
        errno = 0;
        out << parsed.text;
        out.flush();
        if (!out) {
            return report(err, outputFailed(errno != 0 ? errno : EIO));
        }
        return kOk;
    }
    Commands commands(*parsed.options, system, out);
    const auto result = commands.run();
    if (const auto* failure = std::get_if<Failure>(&result)) {
        return report(err, *failure);
    }
    if (commands.outputFailure() != 0) {
        return report(err, outputFailed(commands.outputFailure()));
    }
    return std::get<int>(result);
}

}  // namespace ctl
