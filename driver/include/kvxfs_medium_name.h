// Medium names shared by the volume's operation log, the tools' reports and
// the graphical program's media page.
#pragma once

#include <stdint.h>

#include "kvxfs_mount_info.h"

// The medium's name as the operator reads it, the same in the volume's
// operation log and in the tools' and the program's media pages; null for a
// byte without a name (each reader shows its own placeholder).
static inline const char* kvxfs_medium_type_name(uint32_t t) {
  switch (t) {
    case KVXFS_MEDIUM_TYPE_BD_SL_R: return "Lumivault 1 Write-Once 300GB";
    case KVXFS_MEDIUM_TYPE_KW_SL_RE:
    case KVXFS_MEDIUM_TYPE_BD_SL_RE: return "Lumivault 1 Rewritable 300GB";
    case KVXFS_MEDIUM_TYPE_BD_DL_R: return "Lumivault 1 Write-Once 600GB";
    case KVXFS_MEDIUM_TYPE_BD_DL_RE: return "Lumivault 1 Rewritable 600GB";
    case KVXFS_MEDIUM_TYPE_KW_QL_R:
    case KVXFS_MEDIUM_TYPE_BD_QL_R: return "Lumivault 1 Write-Once 1500GB";
    case KVXFS_MEDIUM_TYPE_BD_TL_RE: return "Lumivault 1 Rewritable 1200GB";
    case KVXFS_MEDIUM_TYPE_BD_TL_R:
    case KVXFS_MEDIUM_TYPE_AD_TL_R: return "Lumivault 2 Write-Once 3300GB";
    case KVXFS_MEDIUM_TYPE_AD2_TL_R: return "Lumivault 3 Write-Once 5500GB";
    default: return 0;
  }
}
