// The records the host walks make for themselves from an engine's hierarchy and primitives, each on first use
// after a build or refit: the nodes' child records and child boxes, and the leaves' parts.
#pragma once

#include "host/child_boxes.h"
#include "host/child_records.h"
#include "host/leaf_parts.h"

namespace vortan::host {

struct HostRecords {
  ChildRecordsCache children;
  ChildBoxesCache boxes;
  LeafPartsCache parts;

  // The hierarchy's records or primitives are about to change.
  void invalidate() {
    children.invalidate();
    boxes.invalidate();
    parts.invalidate();
  }
};

}  // namespace vortan::host
