/*
 * Makes each failure with real system objects: a symlink in the COM folder and, for some rows, a
 * simulator's pty behind it whose mode, lock or silence spoils the open. One static table pairs
 * each cause with the function that arranges it, and the cause list, the lookup by name and the
 * loop over the causes all read that table. The pty rows link their port as the last step, so a
 * step that fails before it leaves port() at 0.
 */
#include "support/open_failure_causes.h"

#if __has_include("com_claim.h")

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "com_claim.h"
#include "pty_transport.h"
#include "support/ordinary_user.h"
#include "terminal.h"

namespace zarqo::test {
namespace {

using zarqo::sim::ComClaim;
using zarqo::sim::Fault;
using zarqo::sim::PtyTransport;
using zarqo::sim::TerminalSimulator;

// A simulator on a pty, as zarqo-sim serves one.
struct ServedPty {
  TerminalSimulator terminal;
  PtyTransport transport{terminal};
  int holder = -1;  // another open of the pty, holding its lock
  ~ServedPty() {
    // Runs before transport is destroyed, so the lock is dropped while the pty's owner still
    // exists.
    if (holder >= 0) close(holder);
  }
};

// Falls back to the number in decimal when the group database has no entry for gid.
std::string GroupName(gid_t gid) {
  const group* entry = getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

class Arranged final : public ArrangedOpenFailure {
 public:
  int port() const override { return port_; }
  std::string groupToJoin() const override { return group_; }

  // Claims a free COM number of the build's folder, linked to target.
  void Link(const std::string& target) {
    // The folder is joined by literal concatenation, so ZARQO_TEST_COM_DIR must be a string
    // literal ending in a slash.
    port_ = zarqo::sim::ClaimFreeComPort(
        claim_, [](int n) { return ZARQO_TEST_COM_DIR "COM" + std::to_string(n); }, target);
  }
  // The number stays ours, with nothing linked as it.
  void Unlink() { unlink(claim_.linkPath().c_str()); }
  // A simulator's pty; null when it cannot start.
  ServedPty* Serve() {
    // Stored before the start, so this object owns the pty and the returned pointer is only
    // borrowed.
    served_ = std::make_unique<ServedPty>();
    return served_->transport.Start() ? served_.get() : nullptr;
  }
  void SetGroup(std::string group) { group_ = std::move(group); }

 private:
  std::unique_ptr<ServedPty> served_;  // outlives the link (destroyed after claim_)
  ComClaim claim_;
  int port_ = 0;
  std::string group_;
};

using Arrange = std::function<void(Arranged&)>;

struct Row {
  OpenFailureCause cause;
  Arrange arrange;
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {{"no-link", "there is no", false},
       [](Arranged& port) {
         port.Link("/dev/null");
         port.Unlink();
       }},
      {{"dangling-link", "which is not there", false},
       [](Arranged& port) {
         // The symlink itself exists and only its target is absent, which sets this row apart from
         // no-link.
         port.Link("/tmp/zarqo-gone-" + std::to_string(getpid()) + "-never-made");
       }},
      {{"permission", "no permission to open", true},
       [](Arranged& port) {
         ServedPty* served = port.Serve();
         if (served == nullptr) return;
         // Root gives the pty to a group; any other user clears every permission bit instead,
         // since mode 0 refuses even the owner.
         const std::string pty = served->transport.SlavePath();
         // An adapter as udev leaves it: root's, read-write for its group.
         if (geteuid() == 0) {
           const group* dialout = getgrnam("dialout");
           const gid_t gid = dialout != nullptr ? dialout->gr_gid : 0;
           if (chown(pty.c_str(), 0, gid) != 0 || chmod(pty.c_str(), 0660) != 0) return;
           port.SetGroup(GroupName(gid));
         } else if (chmod(pty.c_str(), 0) != 0) {
           return;
         }
         port.Link(pty);
       }},
      {{"held", "is held by another process", false},
       [](Arranged& port) {
         ServedPty* served = port.Serve();
         if (served == nullptr) return;
         served->holder = open(served->transport.SlavePath().c_str(), O_RDWR | O_NOCTTY);
         // An flock belongs to the open file description, so this one conflicts with a later
         // open's lock even within the same process.
         if (served->holder < 0 || flock(served->holder, LOCK_EX | LOCK_NB) != 0) return;
         port.Link(served->transport.SlavePath());
       }},
      {{"not-a-serial-port", "is not a serial port", false},
       [](Arranged& port) { port.Link("/dev/null"); }},
      {{"no-answer", "no answer from the terminal", false},
       [](Arranged& port) {
         ServedPty* served = port.Serve();
         if (served == nullptr) return;
         // Set before the link exists, so no open through the COM number can meet a terminal that
         // answers.
         served->terminal.SetFault({Fault::Kind::kSilent});
         port.Link(served->transport.SlavePath());
       }},
  };
  return rows;
}

}  // namespace

const std::vector<OpenFailureCause>& OpenFailureCauses() {
  static const std::vector<OpenFailureCause> causes = [] {
    std::vector<OpenFailureCause> all;
    for (const Row& row : Rows()) all.push_back(row.cause);
    return all;
  }();
  return causes;
}

// A name that matches no row yields an object with port() 0, not null.
std::unique_ptr<ArrangedOpenFailure> ArrangeOpenFailure(const std::string& name) {
  auto arranged = std::make_unique<Arranged>();
  for (const Row& row : Rows()) {
    if (row.cause.name == name) row.arrange(*arranged);
  }
  return arranged;
}

std::string CheckEachOpenFailureCause(
    const char* reachablePath,
    const std::function<void(const OpenFailureCause&, const ArrangedOpenFailure&)>& check) {
  // The probe has to switch user, which takes root, so it is skipped for anyone else.
  const bool userReachesTheBuild = geteuid() != 0 || UserCanExecute(kOrdinaryUserId, reachablePath);
  std::string leftOut;
  for (const OpenFailureCause& cause : OpenFailureCauses()) {
    if (cause.asOrdinaryUser && !userReachesTheBuild) {
      leftOut += (leftOut.empty() ? "" : ", ") + cause.name;
      continue;
    }
    // The temporary lives until check returns, so each port is released before the next cause is
    // arranged.
    check(cause, *ArrangeOpenFailure(cause.name));
  }
  return leftOut;
}

}  // namespace zarqo::test

#endif
