#include "Program.h"

#include <QEventLoop>
#include <ostream>

#include "ExitCodes.h"
#include "Log.h"
#include "Options.h"
#include "Receiver.h"
#include "StopSignals.h"

namespace dmx {

int run(const std::vector<std::string>& args, hid::HidSystem& system, std::ostream& out,
        std::ostream& err) {
    const Parsed parsed = parseOptions(args);
    if (!parsed.options) {
        return common::finish(parsed, "pelgrid-dmx", out, err);
    }
    const common::Log log = common::lineLog(err, "pelgrid-dmx");
    const Options& o = *parsed.options;
    std::string patch;
    if (o.patches.empty()) {
        patch = "universe " + std::to_string(o.universe) + " from slot " +
                std::to_string(o.address) + ", three slots a card in card-number order";
    } else {
        patch = std::to_string(o.patches.size()) + " patched card" +
                (o.patches.size() == 1 ? "" : "s") + " only";
    }
    log("starting: " + patch + "; " +
        (o.sacn && o.artNet ? "sACN and Art-Net"
         : o.sacn           ? "sACN"
                            : "Art-Net") +
        " on " + o.bind.value_or("every address") + "; on loss of every source the cards " +
        (o.onLoss == OnLoss::Zero ? "go to 0" : "hold"));
    Receiver receiver(o, system, log);
    QEventLoop loop;
    common::StopSignals stopSignals([&loop] { loop.quit(); });
    if (stopSignals.failed()) {
        log("cannot take SIGTERM and SIGINT (no pipe)");
        return kSystem;
    }
    if (const auto error = receiver.start()) {
        log(*error);
        return kSystem;
    }
    loop.exec();
    log("stopping");
    return kOk;
}

}  // namespace dmx
