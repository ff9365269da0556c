#pragma once
// The desktop's FileOpener: the default application through GIO, the file manager through
// reveal_items (opener.hpp). No GTK.
#include <memory>
#include <string>

#include "core/file_opener.hpp"

namespace tavro {
class UrlOpener;
}

namespace tavro::shell {

class GioFileOpener final : public FileOpener {
public:
    // `folder_opener` opens an item's folder when no file manager answers the show-item request.
    explicit GioFileOpener(std::shared_ptr<UrlOpener> folder_opener, std::string bus_address = {});
    ~GioFileOpener() override;

    Result<void> open_with_default_app(std::string const& path) override;
    // Blocks the calling thread until the file manager (at most 5 s) or the fallback has answered:
    // the reveal command runs on the blocking pool, never the GTK thread or the direct lane.
    Result<void> reveal(std::string const& path) override;

private:
    std::shared_ptr<UrlOpener> m_folder_opener;
    std::string m_bus_address;
};

}  // namespace tavro::shell
