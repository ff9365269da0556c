#pragma once
// The update shutdown guard: one process-wide flag, shared state from before the shell is built
// to the end. The updater raises it before it stops our children and lowers it when the install
// failed or was cancelled; while it is up, starting an MCP server or the agent runtime is refused.
// Readers only test it. Thread-safe (one atomic).
#include <atomic>

namespace tavro {

class ShutdownGuard {
public:
    bool engaged() const { return m_engaged.load(std::memory_order_seq_cst); }
    void engage() { m_engaged.store(true, std::memory_order_seq_cst); }
    void release() { m_engaged.store(false, std::memory_order_seq_cst); }

private:
    std::atomic<bool> m_engaged{false};
};

}  // namespace tavro
