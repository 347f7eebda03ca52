// The index's owner and its operations objects, declared only, for headers
// that pass references to them on.
#pragma once

namespace murnvale::storage {

class IndexDatabase;
class RootFolders;
class IndexedFiles;
class LocalSearch;
class WorkItems;
class WorkSearch;
class WorkMedia;
class WorkVideo;
class PlaybackCache;
class SpaceCleanup;
class SearchSnapshots;

}  // namespace murnvale::storage
