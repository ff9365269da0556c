#include "sandbox/syscall_filter.hpp"

#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "sandbox/policy.hpp"

namespace tavro::sandbox {
namespace {

// The kernel reads these arguments as 32-bit ints and ignores the upper half of the register, so
// every equality looks at the lower half only.
constexpr scmp_datum_t kLow32 = 0xffffffffULL;
constexpr scmp_datum_t kSocketTypeMask = 0xf;  // SOCK_TYPE_MASK: the type without its flags
// Address family numbers stop well below this (AF_MAX); the kernel refuses the rest itself.
constexpr int kFamilyCeiling = 64;
constexpr int kIpProtoTcp = 6;

class FilterContext {
public:
    FilterContext() : m_context(::seccomp_init(SCMP_ACT_ALLOW)) {}
    FilterContext(FilterContext const&) = delete;
    FilterContext& operator=(FilterContext const&) = delete;
    ~FilterContext() {
        if (m_context != nullptr) ::seccomp_release(m_context);
    }
    scmp_filter_ctx get() const { return m_context; }

private:
    scmp_filter_ctx m_context;
};

Error filter_error(std::string_view step, int result) {
    return sandbox_error(kLandlockBackend, fmt::format("Landlock backend error: seccomp {}: {}", step,
                                                       std::error_code(-result, std::generic_category()).message()));
}

// libseccomp's SCMP_A0… macros are C compound literals; the same comparison as a plain value.
constexpr scmp_arg_cmp argument(unsigned index, scmp_compare op, scmp_datum_t first, scmp_datum_t second = 0) {
    return scmp_arg_cmp{.arg = index, .op = op, .datum_a = first, .datum_b = second};
}

template <typename... Comparisons>
Result<void> refuse(scmp_filter_ctx context, int syscall, Comparisons... comparisons) {
    auto const result = ::seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), syscall,
                                           static_cast<unsigned>(sizeof...(Comparisons)), comparisons...);
    if (result != 0) return fail(filter_error("rule", result));
    return {};
}

Result<void> refuse_family(scmp_filter_ctx context, int family) {
    return refuse(context, SCMP_SYS(socket),
                  argument(0, SCMP_CMP_MASKED_EQ, kLow32, static_cast<scmp_datum_t>(family)));
}

// An IPv4 or IPv6 socket passes only as TCP: a stream of protocol 0 or IPPROTO_TCP (a stream
// socket of another protocol, SCTP or MPTCP, is not held by Landlock's TCP rules).
Result<void> refuse_all_but_tcp(scmp_filter_ctx context, int family) {
    auto const family_is = argument(0, SCMP_CMP_MASKED_EQ, kLow32, static_cast<scmp_datum_t>(family));
    for (scmp_datum_t type = 0; type <= kSocketTypeMask; ++type) {
        if (type == SOCK_STREAM) continue;
        TRY(refuse(context, SCMP_SYS(socket), family_is, argument(1, SCMP_CMP_MASKED_EQ, kSocketTypeMask, type)));
    }
    auto const stream = argument(1, SCMP_CMP_MASKED_EQ, kSocketTypeMask, static_cast<scmp_datum_t>(SOCK_STREAM));
    for (scmp_datum_t protocol = 1; protocol < kIpProtoTcp; ++protocol)
        TRY(refuse(context, SCMP_SYS(socket), family_is, stream, argument(2, SCMP_CMP_MASKED_EQ, kLow32, protocol)));
    return refuse(context, SCMP_SYS(socket), family_is, stream,
                  argument(2, SCMP_CMP_GT, static_cast<scmp_datum_t>(kIpProtoTcp)));
}

// kill, tkill, tgkill, rt_sigqueueinfo, rt_tgsigqueueinfo and pidfd_open all name their target
// (a pid, a negated group, 0 or -1) first; pidfd_send_signal is refused whole.
Result<void> refuse_signals(scmp_filter_ctx context, SignalGuard const& guard) {
    auto const as_argument = [](pid_t pid) { return static_cast<scmp_datum_t>(static_cast<std::uint32_t>(pid)); };
    std::vector<pid_t> targets{-1, 0};
    for (auto const group : guard.groups)
        if (group > 0) targets.push_back(-group);
    for (auto const process : guard.processes)
        if (process > 0) targets.push_back(process);
    for (int const syscall : {SCMP_SYS(kill), SCMP_SYS(tkill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo),
                              SCMP_SYS(rt_tgsigqueueinfo), SCMP_SYS(pidfd_open)}) {
        for (auto const target : targets)
            TRY(refuse(context, syscall, argument(0, SCMP_CMP_MASKED_EQ, kLow32, as_argument(target))));
    }
    // Its target is a descriptor, which a /proc/<pid> folder opened for reading also is.
    return refuse(context, SCMP_SYS(pidfd_send_signal));
}

}  // namespace

Result<void> install_syscall_filter(bool network_enabled, bool local_sockets, std::optional<SignalGuard> signals) {
    FilterContext const filter;
    if (filter.get() == nullptr) return fail(filter_error("init", -ENOMEM));
    auto* const context = filter.get();
    // A call of another architecture (32-bit or x32) would pass by every rule: refuse them all.
    if (auto const result = ::seccomp_attr_set(context, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)); result != 0)
        return fail(filter_error("attribute", result));

    if (!local_sockets) TRY(refuse_family(context, AF_UNIX));
    if (!network_enabled) {
        for (int family = 0; family < kFamilyCeiling; ++family) {
            if (family == AF_UNIX || family == AF_INET || family == AF_INET6) continue;
            TRY(refuse_family(context, family));
        }
        TRY(refuse_all_but_tcp(context, AF_INET));
        TRY(refuse_all_but_tcp(context, AF_INET6));
    }
    for (int const syscall : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)})
        TRY(refuse(context, syscall));
    TRY(refuse(context, SCMP_SYS(ioctl), argument(1, SCMP_CMP_MASKED_EQ, kLow32, static_cast<scmp_datum_t>(TIOCSTI))));
    if (signals) TRY(refuse_signals(context, *signals));

    if (auto const result = ::seccomp_load(context); result != 0) return fail(filter_error("load", result));
    return {};
}

}  // namespace tavro::sandbox
