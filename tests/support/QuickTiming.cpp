#include "support/QuickTiming.hpp"

namespace pralo::test {

Timing quickTiming() {
    Timing t;
    t.manifestTimeout = Seconds(5);
    t.requestGrace = Seconds(1);
    t.reportTimeout = Seconds(2);
    t.downloadIdle = Seconds(5);
    t.downloadWait = Seconds(10);
    t.publishPauseUnit = Seconds(0.01);
    t.rpcTimeout = Seconds(0.5);
    t.bankTimeout = Seconds(0.3);
    t.rpcGrace = Seconds(0.1);
    t.displayPause = Seconds(0.1);  // a viewer that answers at once is given up after 1 s
    t.displayAttempts = 10;
    t.displayPoll = Seconds(0.02);
    t.statusLineWindow = Seconds(0.05);  // the count and the image phases soon in the outputs
    t.statusFileWindow = Seconds(0.1);
    t.journalWindow = Seconds(0.05);  // many journal writes even in a short transfer
    t.reportDelay = Seconds(0.02);
    t.reportPause = Seconds(0.01);
    return t;
}

}  // namespace pralo::test
