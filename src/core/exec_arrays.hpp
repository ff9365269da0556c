#pragma once
// The argv and envp arrays an exec takes, built beforehand: after fork the child may not allocate.
// Neither copyable nor movable, since the arrays point into the strings it holds.
#include <string>
#include <vector>

#include "core/process.hpp"

namespace tavro {

class ExecArrays {
public:
    ExecArrays(std::string arg0, std::vector<std::string> args, Environment const& environment)
        : m_arg0(std::move(arg0)), m_args(std::move(args)), m_environment(environment.to_entries()) {
        m_argv.reserve(m_args.size() + 2);
        m_argv.push_back(m_arg0.data());
        for (auto& arg : m_args)
            m_argv.push_back(arg.data());
        m_argv.push_back(nullptr);
        m_envp.reserve(m_environment.size() + 1);
        for (auto& line : m_environment)
            m_envp.push_back(line.data());
        m_envp.push_back(nullptr);
    }
    ExecArrays(ExecArrays const&) = delete;
    ExecArrays& operator=(ExecArrays const&) = delete;

    char* const* argv() const { return m_argv.data(); }
    char* const* envp() const { return m_envp.data(); }

private:
    std::string m_arg0;
    std::vector<std::string> m_args;
    std::vector<std::string> m_environment;
    std::vector<char*> m_argv;
    std::vector<char*> m_envp;
};

}  // namespace tavro
