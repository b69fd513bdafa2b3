// Mount, unmount and eject of the drive's volume, with the mount program,
// umount and eject run as argument vectors.
#include <sys/stat.h>
#include <sys/wait.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "DeviceLookup.h"
#include "DriveControlLog.h"
#include "DriveCtrl.h"
#include "PathResolution.h"
#include "ProcScan.h"
#include "ProcessCallback.h"
#include "ToolPath.h"
#include "Util.h"
#include "jex/platform/paths.h"
#include "jex/platform/sysfs.h"

namespace WqdUtilityLib {

using jex::platform::host_path;
using volume::toolPath;

namespace {

// The folder that holds the tool's own mount directories.
constexpr const char* kMountParent = "/run/jexudf";
// Seconds the mount program may use no CPU time before a normal unmount
// stops waiting for it to end. While it works it writes the volume's metadata
// out, which takes as long as there is to write and the host allows.
constexpr int kMountEndWait = 30;

void pause1s() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

// Why the last mount of this thread failed, for the person who asked.
thread_local std::string t_mountFailure;

UTIL_RESULT mountFailed(std::string cause) {
  t_mountFailure = std::move(cause);
  return 0x00210006;
}

// How a program ended, from its wait status.
std::string endedHow(int status) {
  if (status < 0) return "could not be run or did not end";
  if (WIFEXITED(status)) return "ended with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

// ": " and the last line the mount program wrote, which names its reason;
// nothing when it wrote none.
std::string whatItSaid(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->find_first_not_of(" \t") != std::string::npos) return ": " + *it;
  return std::string();
}

int run(const std::vector<std::string>& argv, std::vector<std::string>& lines) {
  lines.clear();
  return runProgram(argv, &lines);
}

void logLines(const std::vector<std::string>& lines) {
  for (const auto& l : lines) DC_LOG(LEVEL_I, L"%hs", l.c_str());
}

// The command line as a shell would show it, for the log only.
std::string shown(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// A block device node of the archive drive: /dev/sd followed by letters.
bool plainBlockDevice(const std::string& device) {
  if (device.compare(0, 7, "/dev/sd") != 0 || device.size() == 7) return false;
  for (size_t i = 7; i < device.size(); ++i)
    if (device[i] < 'a' || device[i] > 'z') return false;
  return true;
}

bool plainOption(const std::string& option) {
  if (option.empty()) return false;
  for (unsigned char c : option)
    if (!std::isalnum(c) && c != '_') return false;
  return true;
}

// A directory this process made for itself and nobody changed since.
bool ownDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// The parent of the tool's mount directories: made 0711 when missing, and
// used only while it is a real folder of this user that nobody else can
// write. Others may pass through it, not list or create in it: the desktop
// user's file server reads a volume mounted below it by the name it is
// given. The log says why not otherwise.
bool mountParent(std::string& parent) {
  parent = host_path(kMountParent);
  const std::string run = parent.substr(0, parent.rfind('/'));
  if (::mkdir(run.c_str(), 0755) != 0 && errno != EEXIST)
    DC_LOG(LEVEL_I, L"mkdir(%hs) error errno=%u", run.c_str(), static_cast<unsigned>(errno));
  if (::mkdir(parent.c_str(), 0711) != 0 && errno != EEXIST) {
    DC_LOG(LEVEL_I, L"mkdir(%hs) error errno=%u", parent.c_str(), static_cast<unsigned>(errno));
    return false;
  }
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0) {
    DC_LOG(LEVEL_I, L"lstat(%hs) error errno=%u", parent.c_str(), static_cast<unsigned>(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    DC_LOG(LEVEL_I, L"Mount failed: %hs is not a folder of uid %u (uid=%u mode=0%o)", parent.c_str(),
           static_cast<unsigned>(::geteuid()), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode));
    return false;
  }
  if ((st.st_mode & 07777) != 0711 && ::chmod(parent.c_str(), 0711) != 0) {
    DC_LOG(LEVEL_I, L"chmod(%hs, 0711) error errno=%u", parent.c_str(), static_cast<unsigned>(errno));
    return false;
  }
  return true;
}

}  // namespace

bool DriveCtrl::resolveBlockDevice() {
  if (plainBlockDevice(m_devicePath)) return true;
  if (m_deviceSgName.empty()) return false;
  const std::string block = jex::platform::block_device_of(m_deviceSgName);
  if (block.empty()) return false;
  m_devicePath = "/dev/" + block;
  DC_LOG(LEVEL_I, L"devicePath=%hs for %hs", m_devicePath.c_str(), m_deviceSgName.c_str());
  return plainBlockDevice(m_devicePath);
}

std::string DriveCtrl::lastMountFailure() { return t_mountFailure; }
UTIL_RESULT DriveCtrl::desktopMountFailed() const {
  return mountFailed("the desktop was asked to mount " + m_devicePath + " again and it is still not mounted");
}

UTIL_RESULT DriveCtrl::mount(const VecArg& options, bool useTmpDir) {
  t_mountFailure.clear();
  // 1. A medium must be loaded.
  bool present = false;
  UTIL_RESULT r = 0;
  if (isOpend()) {
    r = checkMediaExistIO(present);
  } else {
    r = open();
    if (r != 0) {
      DC_LOG(LEVEL_I, L"open error 0x%08X", r);
      return r;
    }
    r = checkMediaExistIO(present);
    close();
  }
  if (r != 0) {
    DC_LOG(LEVEL_I, L"checkMediaExistIO error 0x%08X", r);
    return r;
  }
  if (!present) {
    DC_LOG(LEVEL_I, L"media not inject");
    return 0x00220003;
  }
  if (!resolveBlockDevice()) {
    DC_LOG(LEVEL_I, L"Mount failed: no block device for %hs", m_devicePath.c_str());
    return mountFailed("no block device for " + m_devicePath);
  }
  // An option is one word: nothing in it may add options of its own.
  for (const auto& o : options) {
    if (!plainOption(o)) {
      DC_LOG(LEVEL_I, L"Mount failed: option [%hs] refused", o.c_str());
      return mountFailed("mount option \"" + o + "\" refused");
    }
  }

  // 2. The mount directory: one that mkdir itself just made, never one found.
  std::string dir;
  if (useTmpDir) {
    if (!m_tmpMountPath.empty() && ownDirectory(m_tmpMountPath)) {
      dir = m_tmpMountPath;
    } else {
      m_tmpMountPath.clear();
      // mkdtemp under a folder only this user can write: nobody can guess
      // the name, take it first or put a link there.
      std::string parent;
      if (!mountParent(parent)) return mountFailed("no usable folder " + host_path(kMountParent) + " for the mount");
      std::string name = parent + "/jexudf" + m_deviceSgName + "_XXXXXX";
      if (::mkdtemp(name.data()) == nullptr) {
        const int e = errno;
        DC_LOG(LEVEL_I, L"mkdtemp(%hs) error errno=%u", name.c_str(), static_cast<unsigned>(e));
        return mountFailed("cannot make a mount folder in " + parent + ": " + std::strerror(e));
      }
      dir = name;
      m_tmpMountPath = dir;
    }
  } else {
    if (!m_tmpMountPath.empty()) {
      if (::rmdir(m_tmpMountPath.c_str()) != 0)
        DC_LOG(LEVEL_I, L"rmdir(%hs) error errno=%u", m_tmpMountPath.c_str(), static_cast<unsigned>(errno));
      else
        m_tmpMountPath.clear();
    }
    if (m_initialMountPath.empty()) {
      DC_LOG(LEVEL_I, L"mkdir(%hs) error errno=%u", m_initialMountPath.c_str(), static_cast<unsigned>(ENOENT));
      return mountFailed("no mount folder known for " + m_devicePath);
    }
    if (::mkdir(m_initialMountPath.c_str(), 0755) == 0)
      m_tmpMountPath = m_initialMountPath;
    else
      DC_LOG(LEVEL_I, L"mkdir(%hs) error errno=%u", m_initialMountPath.c_str(), static_cast<unsigned>(errno));
    dir = m_initialMountPath;
  }

  // 3-4. The mount program with the options and the fixed set.
  std::string opts;
  for (const auto& o : options) opts += o + ",";
  opts += "allow_other,fsname=" + m_devicePath.substr(5) + ",blkdev,blksize=2048";
  const std::vector<std::string> argv = {host_path("/sbin/mount.jexudf"), host_path(m_devicePath), dir, "-o", opts};
  DC_LOG(LEVEL_I, L"Mount cmd:%hs", (argv[0] + " " + argv[1] + " '" + esc(dir) + "' -o " + opts).c_str());
  std::vector<std::string> lines;
  const int status = run(argv, lines);
  if (status != 0) {
    DC_LOG(LEVEL_I, L"Mount failed:%hs <errno=%d> ret=%d", dir.c_str(), errno, status);
    logLines(lines);
    return mountFailed("the mount program " + endedHow(status) + whatItSaid(lines));
  }
  // The mount program's first process ends with 0 whether or not its child
  // mounted: only the mount table tells.
  if (volume::mountTypeAt(dir) != g_DeviceType) {
    DC_LOG(LEVEL_I, L"Mount failed:%hs not mounted", dir.c_str());
    logLines(lines);
    return mountFailed("the mount program ended but the volume is not mounted" + whatItSaid(lines));
  }
  m_mountPath = dir;
  m_unmounted = false;
  return 0;
}

int DriveCtrl::umount_mountPath(bool lazy) {
  std::vector<std::string> argv = {"/bin/umount"};
  if (lazy) argv.push_back("-l");
  argv.push_back(m_mountPath);
  DC_LOG(LEVEL_I, L"exec: %hs", shown(argv).c_str());
  std::vector<std::string> lines;
  const int r = run(argv, lines);
  if (r != 0) {
    DC_LOG(LEVEL_I, L"[%hs] failed:<errno=%d> ret=%d", shown(argv).c_str(), errno, r);
    logLines(lines);
  }
  return r;
}

// Processes that use the mount, read from /proc rather than with lsof or
// fuser: a mount whose program has died would leave those waiting forever.
bool DriveCtrl::lsof_fuser() {
  std::vector<pid_t> server;
  for (const auto& p : volume::listProcesses())
    if (p.comm == "mount.jexudf" && std::find(p.args.begin(), p.args.end(), m_mountPath) != p.args.end())
      server.push_back(p.pid);
  const auto users = volume::usersOf(m_mountPath, server);
  DC_LOG(LEVEL_I, L"%hs return ret=%d, WEXITSTATUS(ret)=%d", ("busy check " + m_mountPath).c_str(),
         users.empty() ? 1 : 0, users.empty() ? 1 : 0);
  for (const auto& u : users) DC_LOG(LEVEL_I, L"%hs", u.c_str());
  return !users.empty();
}

bool DriveCtrl::getMountPid(int& pid) {
  bool found = false;
  for (const auto& p : volume::listProcesses()) {
    if (p.comm != "mount.jexudf" || p.zombie) continue;
    DC_LOG(LEVEL_I, L"%hs", shown(p.args).c_str());
    for (size_t i = 1; i < p.args.size(); ++i) {
      if (p.args[i] == m_mountPath) {
        pid = p.pid;
        found = true;
        DC_LOG(LEVEL_I, L"find pid=%u", static_cast<unsigned>(p.pid));
        break;
      }
    }
  }
  return found;
}

// Gone, a zombie (<defunct>) or another program under a reused number: ended.
bool DriveCtrl::isPidEnd(int pid) {
  volume::ProcessEntry e;
  if (!volume::readProcess(pid, e) || e.zombie || e.comm != "mount.jexudf") return true;
  DC_LOG(LEVEL_I, L"find pid=%u", static_cast<unsigned>(pid));
  return false;
}

namespace {

// CPU time a process has used, all its threads, in clock ticks; -1 when it
// cannot be read.
long long cpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  long long ticks = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::strtoll(field.c_str(), nullptr, 10);
  return fields ? ticks : -1;
}

// Waits for the mount program to end: at most `sleeps` pauses of a second,
// or, `whileWorking`, as long as it used CPU time within the last `sleeps`.
bool waitPidEnd(DriveCtrl& ctrl, int pid, int sleeps, bool whileWorking = false) {
  long long ticks = cpuTicks(pid);
  for (int retry = 0, idle = 0;; ++retry) {
    if (ctrl.isPidEnd(pid)) {
      DC_LOG(LEVEL_I, L"pid=%d end retry=%d", pid, retry);
      return true;
    }
    if (idle == sleeps) return false;
    pause1s();
    const long long now = cpuTicks(pid);
    idle = whileWorking && now != ticks ? 0 : idle + 1;
    ticks = now;
  }
}

}  // namespace

UTIL_RESULT DriveCtrl::unmount(bool force) {
  closeControlFile();
  if (m_unmounted) return 0;
  bool busy = lsof_fuser();
  bool lazy = false;
  bool stayedBusy = false;
  if (busy) {
    if (!force) return 0x00210007;
    for (int i = 0; i < 5 && busy; ++i) {
      pause1s();
      busy = lsof_fuser();
    }
    if (busy) {
      DC_LOG(LEVEL_I, L"%hs retry over 5", "");
      lazy = stayedBusy = true;
    }
  }
  if (!lazy) {
    int pid = 0;
    const bool found = getMountPid(pid);
    // Already off the mount table when an earlier call stopped waiting for
    // the program: only the wait is left.
    bool done = volume::mountTypeAt(m_mountPath).empty() || umount_mountPath(false) == 0;
    if (done) {
      DC_LOG(LEVEL_I, L"%hs end", "");
    } else if (!force) {
      for (int retry = 1; retry <= 10 && !done; ++retry) {
        if (lsof_fuser()) return 0x00210007;
        DC_LOG(LEVEL_I, L"umount retry [%02d/10]", retry);
        done = umount_mountPath(false) == 0;
        if (done) DC_LOG(LEVEL_I, L"umount succeed.");
      }
      if (!done) return 0x0021000F;
    } else {
      DC_LOG(LEVEL_I, L"%hs end", "");
      lazy = true;
    }
    // The mount program writes the volume's metadata out before it ends: on a
    // loaded host that takes longer than a few seconds. A forced unmount waits
    // as well, as its caller mounts the volume again next (a mount beside the
    // ending program fails); it does not fail for a program that stays.
    if (done && found && !waitPidEnd(*this, pid, kMountEndWait, true)) {
      DC_LOG(LEVEL_I, L"wait end pid retry over 5");
      if (!force) return 0x0021000F;
    }
  }
  if (lazy) {
    int pid = 0;
    const bool found = getMountPid(pid);
    if (umount_mountPath(true) != 0) return stayedBusy ? 0x00210007 : 0x0021000F;
    if (found && !waitPidEnd(*this, pid, 100)) {
      DC_LOG(LEVEL_I, L"wait end pid retry over 100");
      return 0x0021000F;
    }
  }
  m_mountPath.clear();
  m_unmounted = true;
  return 0;
}

UTIL_RESULT DriveCtrl::eject(int retries) {
  UTIL_RESULT r = unmount(false);
  for (int i = 0; r != 0 && i < retries; ++i) {
    pause1s();
    DC_LOG(LEVEL_I, L"unmount retry=%d", i);
    r = unmount(false);
  }
  closeControlFile();
  const std::vector<std::string> argv = {toolPath("/usr/bin/eject"), host_path(m_devicePath)};
  std::vector<std::string> lines;
  const int status = run(argv, lines);
  if (status != 0) {
    DC_LOG(LEVEL_I, L"Eject failed:%hs <errno=%d> command=%hs return=%d", m_mountPath.c_str(), errno,
           shown(argv).c_str(), status);
    logLines(lines);
    return 0x0021000E;
  }
  m_unmounted = true;
  m_mountPath.clear();
  return 0;
}

namespace {
bool hasUdisks() { return ::access(toolPath("/usr/bin/udisks").c_str(), X_OK) == 0; }
}  // namespace

bool DriveCtrl::userMount(ProcessCallback* callback) {
  if (!m_userMountEnabled) return false;
  bool present = false;
  UTIL_RESULT r = 0;
  if (isOpend()) {
    r = checkMediaExistIO(present);
  } else {
    r = open();
    if (r != 0) {
      DC_LOG(LEVEL_I, L"open error 0x%08X", r);
      return false;
    }
    r = checkMediaExistIO(present);
    close();
  }
  if (r != 0) {
    DC_LOG(LEVEL_I, L"checkMediaExistIO error 0x%08X", r);
    return false;
  }
  if (!present) {
    DC_LOG(LEVEL_I, L"media not inject");
    return false;
  }
  if (callback == nullptr || !resolveBlockDevice()) return false;
  const std::string command =
      hasUdisks() ? "/usr/bin/udisks --mount " + m_devicePath : "/usr/bin/udisksctl mount -b " + m_devicePath;
  return callback->nortifyUserModeCommand(command);
}

int DriveCtrl::userPoll(ProcessCallback* callback) {
  if (callback == nullptr) return 0;
  if (!hasUdisks() || !resolveBlockDevice()) return callback->nortifyUserModeCommand("") ? 1 : 0;
  return callback->nortifyUserModeCommand("/usr/bin/udisks --poll-for-media " + m_devicePath) ? 1 : 0;
}

UTIL_RESULT DriveCtrl::setVolumeLabel(const std::string& label) {
  const bool wasMounted = mountCheck();
  if (wasMounted) m_giveBack = false;
  UTIL_RESULT r = open();
  if (r != 0) return r;
  std::string product;
  r = getProductID(product);
  if (r != 0) return r;
  static const char* const kAccepted[] = {"QRS-K61U", "QRS-K62U", "QRS-K740U", "QRS-K850U",
                                          "QRS-K62F", "QRS-K740F", "QRS-K850F", "QLX-K960F"};
  bool accepted = false;
  for (const char* p : kAccepted) accepted = accepted || product == p;
  if (!accepted) return 0x00220002;
  bool present = false;
  r = checkMediaExist(present);
  if (r != 0) return r;
  if (!present) return 0x00220003;
  bool mountedHere = false;
  if (!wasMounted) {
    r = mount({"noedit"}, true);
    if (r != 0) return r;
    mountedHere = true;
  }
  r = doPrivilegedModeProcess();
  if (r == 0) r = doEnterPrivilegedMode();
  if (r == 0) {
    r = setLogicalVolumeIdentifier(label);
    // Privileged mode never outlives a failed label.
    const UTIL_RESULT exitResult = doExitPrivilegedMode();
    if (r == 0) r = exitResult;
  }
  close();
  // The label reaches the disc and the cartridge memory only with the next
  // flush: the unmount of our own mount, or a flush of the desktop's.
  if (r == 0 && !mountedHere && !flushVolumeBuffers()) {
    DC_LOG(LEVEL_I, L"label flush failed");
    r = 0x00121D00;
  }
  if (mountedHere) {
    const UTIL_RESULT u = unmount(false);
    if (u != 0) return u;
  }
  if (r != 0) return r;
  r = checkVolumeLabel(label);
  if (r != 0) return r;
  if (m_callback != nullptr) m_callback->nortifyStep("waiting 10 s for the drive to settle");
  std::this_thread::sleep_for(std::chrono::seconds(10));
  if (m_callback != nullptr) m_callback->nortifyStep("");
  return 0;
}

namespace {

// The label of attribute 0x0803: UTF-16BE units, as the drive keeps
// attributes, up to the first zero.
bool attributeLabel(const std::vector<uint8_t>& data, std::string& label) {
  size_t units = 0;
  while (units * 2 + 1 < data.size() && (data[units * 2] != 0 || data[units * 2 + 1] != 0)) ++units;
  iconv_t cd = ::iconv_open("UTF-8", "UTF-16BE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::vector<char> in(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(units * 2));
  char* inp = in.data();
  size_t inLeft = in.size();
  std::vector<char> out(units * 4 + 1, '\0');
  char* outp = out.data();
  size_t outLeft = out.size() - 1;
  const size_t r = ::iconv(cd, &inp, &inLeft, &outp, &outLeft);
  ::iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return false;
  label.assign(out.data(), out.size() - 1 - outLeft);
  return true;
}

}  // namespace

UTIL_RESULT DriveCtrl::getCMVolumeLabel(std::string& label) {
  std::vector<uint8_t> data;
  UTIL_RESULT r = 0;
  if (mountCheck()) {
    uint8_t format = 0;
    r = readCMAttribute(0x0803, format, data);
  } else {
    // No control file without a mount: the drive itself answers.
    if (!isOpend()) return 0x00FF0001;
    data.resize(160);
    SF_SENSE_DATA sense{};
    r = resultCheck(m_pSptiCtrl->ExecReadAttribute(0x0803, data.data(), static_cast<uint32_t>(data.size()), &sense),
                    0x00121B00, true);
  }
  if (r == 0 && !attributeLabel(data, label)) r = 0x00121B00;
  return r;
}

// Reads the label back as a fresh mount of the volume and the cartridge
// memory's attribute 0x0803 give it: a change that did not reach them is
// no change.
UTIL_RESULT DriveCtrl::checkVolumeLabel(const std::string& label) {
  bool mountedHere = false;
  if (!mountCheck()) {
    const UTIL_RESULT m = mount({"noedit"}, true);
    if (m != 0) {
      DC_LOG(LEVEL_I, L"label check: mount error 0x%08X", m);
      return m;
    }
    mountedHere = true;
  }
  std::string onVolume, inAttribute;
  UTIL_RESULT r = 0;
  if (!getVolumeLabel(onVolume)) {
    DC_LOG(LEVEL_I, L"label check: the volume's label is unreadable");
    r = 0x00121D00;
  }
  if (r == 0) {
    r = getCMVolumeLabel(inAttribute);
    if (r != 0) DC_LOG(LEVEL_I, L"label check: attribute 0x0803 unreadable 0x%08X", r);
  }
  if (r == 0 && (onVolume != label || inAttribute != label)) {
    DC_LOG(LEVEL_I, L"label check: asked [%hs], the volume says [%hs], attribute 0x0803 says [%hs]", label.c_str(),
           onVolume.c_str(), inAttribute.c_str());
    r = 0x00121D00;
  }
  if (mountedHere) {
    const UTIL_RESULT u = unmount(false);
    if (r == 0) r = u;
  }
  return r;
}

UTIL_RESULT DriveCtrl::unprotectVolumeFromChange() {
  const UTIL_RESULT r = unmount(false);
  if (r != 0) {
    DC_LOG(LEVEL_I, L"unmount error");
    return r;
  }
  if (userMount(m_callback) && !mountCheck()) {
    DC_LOG(LEVEL_I, L"mount error");
    return desktopMountFailed();
  }
  m_protected = false;
  return 0;
}

void DriveCtrl::releaseVolume() noexcept {
  try {
    if (m_protected) unprotectVolumeFromChange();
    if (m_privilegedMode) doExitPrivilegedMode();
    closeControlFile();
    const auto removeOwnDirectory = [this] {
      struct stat st {};
      if (!m_tmpMountPath.empty() && ::stat(m_tmpMountPath.c_str(), &st) == 0 && ::rmdir(m_tmpMountPath.c_str()) != 0)
        DC_LOG(LEVEL_I, L"rmdir(%hs) error errno=%u", m_tmpMountPath.c_str(), static_cast<unsigned>(errno));
    };
    if (!m_giveBack) {
      removeOwnDirectory();
      return;
    }
    bool handBack = true;
    if (!m_unmounted) {
      UTIL_RESULT r = unmount(false);
      for (int retry = 0; r != 0 && retry < 5; ++retry) {
        pause1s();
        DC_LOG(LEVEL_I, L"unmount retry=%d", retry);
        r = unmount(false);
      }
      handBack = r == 0;
    }
    removeOwnDirectory();
    if (handBack && m_userMountEnabled && m_callback != nullptr && !mountCheck()) {
      if (userMount(m_callback) && !mountCheck()) DC_LOG(LEVEL_I, L"mount last error");
    }
  } catch (...) {
    DC_LOG(LEVEL_I, L"clean-up of %hs stopped by an exception", m_devicePath.c_str());
  }
}

}  // namespace WqdUtilityLib
