#include "vnops_fixture.h"

#include <cstdlib>
#include <cstring>

#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/mount_args.h"
#include "kvxudfsr/trace.h"
#include "wqd_ioctl.h"

namespace vnops_test {

namespace {
// A made-up address that serves only as the device's identity. No object lies behind it, so it
// must not be dereferenced.
vnode* device_vnode() { return reinterpret_cast<vnode*>(0x5000); }
// In sectors: 0x80000 of 2048 bytes make 1 GiB. The drive and the mount record both take it from
// here.
constexpr uint32_t kCapacity = 0x80000;
}  // namespace

// A failed assertion leaves this function at once, so later members may still be null when
// `TearDown` runs.
void VnopsTest::SetUp() {
  kvxudfsr_trace_init();
  auto spec = jex::driver::testing::spec_of("QRS-K740U", medium(), true);
  spec.capacity = kCapacity;
  rig = std::make_unique<jex::driver::testing::ClientRig>(spec);
  rig->drive().set("load-time-ms", "0");
  // The slot loaded here has to match `current_slot` below, since block mapping compares an
  // extent's disc with that field to decide on a disc change.
  uint8_t slot = 0;
  ASSERT_EQ(VNOP_IOCTL(device_vnode(), WQDIONEXTSLOTLOAD, &slot, 0, nullptr), 0);

  vol = std::make_unique<node_test::Volume>(medium(), 0x02, true);
  kvxudfsr_mount* m = mp();
  m->devvp = device_vnode();
  m->rewritable_media = medium() == 0xE2 ? 1 : 0;
  m->num_logical_sectors = kCapacity;
  m->num_slots = 12;
  m->current_slot = 0;
  m->last_written_slot = 0;
  m->first_physical_lsn = kFirstLsn;
  // In bytes: (524288 - 4096) * 2048 = 1065353216.
  m->partition[KVXUDFSR_PART_PHYSICAL].length = uint64_t{kCapacity - kFirstLsn} * kBlock;
  std::strcpy(m->product_id, "QRS-K740U");
  m->mounting_pid = 1;
  // The integrity descriptor is open already: a session needs no write.
  m->lvid.integrity_type = UDF_LVID_INTEGRITY_OPEN;
  m->integrity_cm_recorded = 1;
  pthread_mutex_init(&m->disc_mutex, nullptr);
  m->dsc_chng_wtch_ival_sec = KVXUDFSR_DEFAULT_WTCH_IVAL_SEC;
  ASSERT_EQ(kvxudfsr_disc_change_guard_init(m), 0);
  ASSERT_EQ(kvxudfsr_cache_create_shadow_node(m, 0), 0);
  ASSERT_NE(kvxudfsr_cache_get_vnode(m, nullptr, nullptr, nullptr, 1), nullptr);
  kvxudfsr_cache_unlock_node(root());
  // The driver's cluster transfers reach the block mapping through this slot, so it must be set
  // before a test reads or writes the disc.
  vnop_blockmap_slot = reinterpret_cast<vnop_fn_t>(kvxudfsr_vnop_blockmap);

  kvxudfsr_zormdev_init();
  m->zormdev = kvxudfsr_zormdev_alloc(m);
  ASSERT_NE(m->zormdev, nullptr);
  m->ext_flags |= KVXUDFSR_EXT_CACHE_AGENT;
  // `JEX_ROOT` must be set in the environment, because a string cannot be built from a null
  // pointer.
  agent = std::make_unique<jex::testing::StandinUserAgent>(std::string(std::getenv("JEX_ROOT")) + "/agent");
  agent->start(m);
}

void VnopsTest::TearDown() {
  // The agent was started on the mount, so it goes before the channel and the mount record do.
  agent.reset();
  if (vol && mp()->zormdev) {
    kvxudfsr_zormdev_free(mp()->zormdev);
    mp()->zormdev = nullptr;
  }
  vnop_blockmap_slot = nullptr;
  if (vol) {
    // The guard works on the mount record, which `vol` owns, so it ends before the volume is
    // released.
    kvxudfsr_disc_change_guard_term(mp());
    vol.reset();
  }
  rig.reset();
}

kvxudfsr_cache_node* VnopsTest::file(kvxudfsr_cache_node* dir, const std::string& name, uint64_t size, uint32_t lbn,
                                     uint64_t allocated, uint32_t type) {
  kvxudfsr_cache_node* n = vol->make(dir, name);
  if (n == nullptr) return nullptr;
  kvxudfsr_udf_data* d = n->udf_data;
  d->ad_chain_intact = 1;
  d->efe.inf_len = size;
  if (allocated) {
    long_ad ad{};
    // The top two bits hold the type and the rest the length: 4096 bytes of type 1 give
    // 0x40001000. `allocated` must therefore stay below 1 GiB.
    ad.len = static_cast<uint32_t>(allocated) | (type << 30);
    ad.loc.lb_num = lbn;
    kvxudfsr_extent_list_add(&d->extent_list, &ad, 0);
  }
  return n;
}

vnode_t VnopsTest::vnode_of(kvxudfsr_cache_node* node) {
  std::string name = node->vfs_name;
  componentname cn{};
  cn.cn_flags = MAKEENTRY;
  cn.cn_nameptr = name.data();
  cn.cn_namelen = static_cast<int32_t>(name.size());
  vnode_t vp = kvxudfsr_cache_get_vnode(mp(), node->parent, &cn, nullptr, 1);
  if (vp) kvxudfsr_cache_unlock_node(node);
  return vp;
}

int VnopsTest::open(vnode_t vp, int mode) {
  vnop_open_args a{};
  a.a_vp = vp;
  a.a_mode = mode;
  a.a_context = ctx();
  return kvxudfsr_vnop_open(&a);
}

int VnopsTest::close(vnode_t vp, int mode) {
  vnop_close_args a{};
  a.a_vp = vp;
  a.a_fflag = mode;
  a.a_context = ctx();
  return kvxudfsr_vnop_close(&a);
}

int VnopsTest::read(vnode_t vp, uint64_t offset, std::string* out, size_t length, int ioflag) {
  // The buffer gets its full size first because the transfer writes straight into it.
  out->assign(length, '\0');
  uio_t u = uio_create(1, static_cast<off_t>(offset), UIO_SYSSPACE, UIO_READ);
  uio_addiov(u, out->data(), length);
  vnop_read_args a{};
  a.a_vp = vp;
  a.a_uio = u;
  a.a_ioflag = ioflag;
  a.a_context = ctx();
  const int err = kvxudfsr_vnop_read(&a);
  // Keeps only the bytes transferred: 100 asked for with 96 left over leaves a string of 4.
  out->resize(length - static_cast<size_t>(uio_resid(u)));
  uio_free(u);
  return err;
}

int VnopsTest::write(vnode_t vp, uint64_t offset, const std::string& data, int ioflag, int64_t* resid) {
  // The transfer takes a writable pointer, which the caller's constant string cannot give.
  std::string copy = data;
  uio_t u = uio_create(1, static_cast<off_t>(offset), UIO_SYSSPACE, UIO_WRITE);
  uio_addiov(u, copy.data(), copy.size());
  vnop_write_args a{};
  a.a_vp = vp;
  a.a_uio = u;
  a.a_ioflag = ioflag;
  a.a_context = ctx();
  const int err = kvxudfsr_vnop_write(&a);
  if (resid) *resid = uio_resid(u);
  uio_free(u);
  return err;
}

std::string VnopsTest::pattern(size_t n, int seed) const {
  std::string s(n, '\0');
  // The `i / 251` term breaks the 256-byte cycle of `i * 7`. Bytes 2048 apart differ by 8 or 9, so
  // a sector read from the wrong place shows up.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
  return s;
}

}  // namespace vnops_test
