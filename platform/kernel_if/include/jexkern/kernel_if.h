// Everything mount.jexudf exports to the file system core, the driver and the
// agents as its user-space kernel interface.
#pragma once

#include "jexkern/kern_base.h"
#include "kern_proc.h"
#include "kern_support.h"
#include "jexkern/kern_uio.h"
#include "kern_utf8.h"
#include "kern_vfs.h"
#include "jexkern/kern_vnode.h"
#include "kern_vnops.h"
