// The Notion reader: a selected page or data source becomes page items (the
// title, one line per property and the text of the whole block tree),
// following child pages, child databases and the rows of data sources under
// the same collection. Reads only; Notion items never carry a file.
//
// Within one sync the builder's visited set makes each page, data source and
// block tree be read once, by the first collection that reaches it.
#pragma once

#include <string>

#include "murnvale/connectorcore/NativeContentClient.h"

namespace murnvale {

// The text of a rich-text array: each element's "plain_text", else its
// "text" → "content"; "" for anything but an array of objects.
std::string notionRichText(const json::Value* value);
// "title", else the page's title property, else "无标题页面" (never localised:
// it enters the item's text and version).
std::string notionTitle(const json::Value& object);

// The reader of NativePlatform::notion for the snapshot dispatch.
NativeReader notionReader();

}  // namespace murnvale
