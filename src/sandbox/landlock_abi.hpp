#pragma once
// The Landlock kernel interface, written out here because the system's kernel headers stop at
// interface version 2: the rights of versions 3 to 5, the network rule, the scopes of version 6
// and the ruleset attribute with its network and scope members. Values are the kernel's and never
// change.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace tavro::sandbox::landlock {

inline constexpr std::uint64_t kExecute = 1ULL << 0;
inline constexpr std::uint64_t kWriteFile = 1ULL << 1;
inline constexpr std::uint64_t kReadFile = 1ULL << 2;
inline constexpr std::uint64_t kReadDir = 1ULL << 3;
inline constexpr std::uint64_t kRemoveDir = 1ULL << 4;
inline constexpr std::uint64_t kRemoveFile = 1ULL << 5;
inline constexpr std::uint64_t kMakeChar = 1ULL << 6;
inline constexpr std::uint64_t kMakeDir = 1ULL << 7;
inline constexpr std::uint64_t kMakeReg = 1ULL << 8;
inline constexpr std::uint64_t kMakeSock = 1ULL << 9;
inline constexpr std::uint64_t kMakeFifo = 1ULL << 10;
inline constexpr std::uint64_t kMakeBlock = 1ULL << 11;
inline constexpr std::uint64_t kMakeSym = 1ULL << 12;
inline constexpr std::uint64_t kRefer = 1ULL << 13;     // version 2
inline constexpr std::uint64_t kTruncate = 1ULL << 14;  // version 3
inline constexpr std::uint64_t kIoctlDev = 1ULL << 15;  // version 5

inline constexpr std::uint64_t kBindTcp = 1ULL << 0;     // version 4
inline constexpr std::uint64_t kConnectTcp = 1ULL << 1;  // version 4

// Version 6: no connecting to an abstract Unix socket, no signal to a process, outside the domain.
inline constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
inline constexpr std::uint64_t kScopeSignal = 1ULL << 1;
inline constexpr int kScopeAbi = 6;

// The 13 rights of version 1.
inline constexpr std::uint64_t kVersion1Fs = (1ULL << 13) - 1;
// The rights a rule on a file (not a folder) may hold.
inline constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

inline constexpr std::uint32_t kCreateRulesetVersion = 1U << 0;
inline constexpr int kRulePathBeneath = 1;
inline constexpr int kRuleNetPort = 2;

// 24 bytes: the filesystem, network and scope members. Older kernels take it too while the
// members they do not know are zero.
struct RulesetAttr {
    std::uint64_t handled_access_fs = 0;
    std::uint64_t handled_access_net = 0;
    std::uint64_t scoped = 0;
};
static_assert(sizeof(RulesetAttr) == 24);

struct __attribute__((packed)) PathBeneathAttr {
    std::uint64_t allowed_access = 0;
    std::int32_t parent_fd = -1;
};
static_assert(sizeof(PathBeneathAttr) == 12);

struct NetPortAttr {
    std::uint64_t allowed_access = 0;
    std::uint64_t port = 0;
};

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

// The kernel's interface version; below 1 when Landlock is absent or disabled.
inline int kernel_abi() {
    return static_cast<int>(::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion));
}

}  // namespace tavro::sandbox::landlock
