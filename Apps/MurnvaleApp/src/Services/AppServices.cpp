// The running program's services.
#include "Services/AppServices.h"

#include "Services/QtExecutor.h"
#include "murnvale/modeldelivery/EmbeddingRelease.h"
#include "murnvale/platformmac/Environment.h"

namespace murnvale::app {

AppServices AppServices::standard() {
    AppServices s;
    s.executor = std::make_shared<QtExecutor>();
    s.clock = AppClock::system();
    s.connector = AgentConnectorOptions::forInstallation();
    s.secrets = &SecretStore::standard();
    // The agent's own data folder, written without a trailing slash.
    s.dataFolder = XdgFolders::fromEnvironment().dataHome + "/Murnvale";
    s.defaults = &standardDefaults();
    s.modelDirectory = EmbeddingRelease::defaultDirectory();
    return s;
}

}  // namespace murnvale::app
