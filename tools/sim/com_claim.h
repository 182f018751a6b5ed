// A claim on one COM port name: the symlink that makes a pseudo-terminal the
// library's COMn. Test processes, simulators and the demo run at once and
// must never share a name, so they agree through a lock file beside each
// link (COMn.lock), held with flock for as long as the claim lasts. The lock
// dies with its process: a link whose lock nobody holds was left by a process
// that ended. Such a link is replaced when it dangles or leads to a
// pseudo-terminal (which ended with its process, though its number may be
// in use again), and left alone when it leads to another device that is
// there (someone linked a real port by hand).
//
// Several users may share the folder (a sticky, group-writable /dev/zarqo):
// a lock file is opened read-only (flock needs no more), so one that another
// user created serves everyone who comes after, and it is made readable by
// all whatever the umask. In a sticky folder only its owner (or root) can
// remove a link that another user's crashed process left; the claim then
// names that user and the next number serves. A lock file that another user
// made unusable there (mode 0600, say) would block its number for good: the
// claim then rests on the link alone, whose creation only one claimant wins
// and which, in a sticky folder, no other user can remove (root can).
// A folder that others may write to and that is not sticky is refused: one
// of them could swap a link under the library.
#pragma once

#include <functional>
#include <string>

namespace zarqo::sim {

class ComClaim {
 public:
  ComClaim() = default;
  ~ComClaim() { Release(); }
  ComClaim(const ComClaim&) = delete;
  ComClaim& operator=(const ComClaim&) = delete;

  // Makes linkPath a symlink to target unless another holder has it. The
  // target need not exist (a port whose device is missing). Refused when the
  // lock file is a symlink of ours, or the folder belongs to a user other
  // than this one or root, or others may write to it and it is not sticky. Releases any claim held
  // before. On failure, why (when given) says what stands in the way.
  bool Claim(const std::string& linkPath, const std::string& target, std::string* why = nullptr);
  // Removes the link, then gives the name up.
  void Release();
  // Removes the link but keeps the name (a cable pulled: the port is gone
  // until Relink makes the name lead to target, the new device).
  void Unlink();
  bool Relink(const std::string& target, std::string* why = nullptr);

  bool held() const { return held_; }
  const std::string& linkPath() const { return linkPath_; }

 private:
  bool TryClaim(const std::string& linkPath, const std::string& target, std::string& why);
  bool ClaimByLinkAlone(const std::string& linkPath, const std::string& target, std::string& why);

  int lockFd_ = -1;
  bool held_ = false;
  std::string linkPath_;
};

// Claims the lowest free port in 1..100, pathOfPort giving each port's link
// path (its folder is created when missing). Returns the port, 0 when none
// is free.
int ClaimFreeComPort(ComClaim& claim, const std::function<std::string(int)>& pathOfPort,
                     const std::string& target);

// Why no link can be made at linkPath when its folder under /dev is the
// reason: the folder is missing (/dev/zarqo is made at boot, or by the
// package where systemd-tmpfiles is absent) or this user may not write to it
// (the group zarqo may). Empty otherwise.
std::string ComFolderAdvice(const std::string& linkPath);

}  // namespace zarqo::sim
