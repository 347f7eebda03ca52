// The parts of the cloud work store that both connection paths use besides
// their own state: the list (its error, the reload after adding), the
// scheduler (the new source's first sync), the source actions (adding, and
// removing the source a connection replaces) and the connection being made.
#pragma once

namespace murnvale::app {

class CloudSourceActions;
class CloudSourceList;
class CloudSyncScheduler;
class PendingConnection;

struct ConnectionParts {
    CloudSourceList& list;
    CloudSyncScheduler& scheduler;
    CloudSourceActions& actions;
    PendingConnection& pending;
};

}  // namespace murnvale::app
