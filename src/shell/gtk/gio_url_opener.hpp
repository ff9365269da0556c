#pragma once
// Opens URLs with the desktop's default handler through GIO: the URL travels as one argument,
// never through a shell.
#include <string>

#include "core/url_opener.hpp"

namespace tavro::shell {

class GioUrlOpener final : public UrlOpener {
public:
    ~GioUrlOpener() override;
    Result<void> open_url(std::string const& url) override;
};

}  // namespace tavro::shell
