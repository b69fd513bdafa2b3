// Whether a structure read from a disc can be trusted as the source of an
// automatic repair, and whether a repair may write where it would write. A
// disc is untrusted input: a descriptor with a good tag may still point
// anywhere, and a repair that copies it would spread the damage to its twin.
#pragma once

#include <cstdint>

#include "kvxudfsr/mount.h"

namespace kvxudfsr {

// Where this system's writers put the volume structure of a disc of the
// mount's medium kind (all in sectors).
struct DiscLayout {
  uint64_t sectors;         // the loaded disc
  uint32_t first_cluster;   // LSN 0 on: zero area and recognition sequence, written whole by its repair
  uint32_t anchor_cluster;  // written whole at 256 and at the end of the disc by an anchor rebuild
  uint32_t sequence_unit;   // written whole at the main sequence location by a sequence rebuild
  uint32_t reserve_offset;  // reserve sequence, from the main one, within that unit
};
DiscLayout disc_layout(const kvxudfsr_mount* mp);

// The anchor's sequence extents as this system lays them out: each at least
// the 16 sectors a sequence takes and no longer than its room, the reserve
// sequence where the writers put it after the main one, every sector the
// writers write from there on the disc and clear of the first cluster and
// the anchor clusters (write-once media), or exactly in their anchor blocks
// (rewritable media). Logs why not, with the anchor's number (1 or 2).
bool anchor_sound(const kvxudfsr_mount* mp, const anchor_vdp& anchor, int number);

// The sequence rebuild of write-once media writes one unit at the anchor's
// main location: the unit must lie on the disc, clear of the first cluster,
// the anchor clusters, the integrity sequence and the partition of the
// sequence that was read.
bool sequence_unit_sound(const kvxudfsr_mount* mp, const anchor_vdp& anchor);

}  // namespace kvxudfsr
