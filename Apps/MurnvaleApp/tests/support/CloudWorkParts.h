// Every part of the cloud work store, for the tests that reach across them.
#pragma once

#include "Stores/CloudSourceActions.h"
#include "Stores/CloudSourceList.h"
#include "Stores/CloudSyncRun.h"
#include "Stores/CloudSyncScheduler.h"
#include "Stores/CloudVideoStore.h"
#include "Stores/CloudWorkConnection.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/NativeAuthorization.h"
#include "Stores/NativeCollections.h"
#include "Stores/NativeWorkConnection.h"
#include "Stores/PendingConnection.h"
