# The page inside the executable: build frontend/ with Vite into this build folder (or take a
# prebuilt folder), pack every file as a Brotli stream into one blob linked in with .incbin, and
# index it with the scripts' SHA-256 hashes. Defines the library `tavro_page`, which only the
# executable links: tests build small tables of their own.
set(TAVRO_PAGE_DIST "" CACHE PATH "A prebuilt page folder to embed instead of building frontend/ (empty: build it)")

add_executable(tavro_page_packer ${PROJECT_SOURCE_DIR}/cmake/page_packer.cpp)
target_compile_options(tavro_page_packer PRIVATE ${TAVRO_WARNINGS})
target_link_libraries(tavro_page_packer PRIVATE PkgConfig::BROTLIENC PkgConfig::SODIUM Threads::Threads)

set(page_out ${CMAKE_BINARY_DIR}/page)

# The page calls the same services the backend was configured with. A test build's page calls the
# loopback vendor stand-in instead: the origin the backend reads from TAVRO_TEST_SERVICE_ORIGIN at
# run time, which it writes into the page (VITE_TAVRO_TEST_BUILD), else the stand-in's default port.
# That port differs per build folder, so e2e runs of two build folders can run side by side.
string(MD5 build_folder_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${build_folder_hash}" 0 4 build_folder_hash)
math(EXPR default_vendor_port "47000 + 0x${build_folder_hash} % 2000")
set(TAVRO_E2E_VENDOR_PORT ${default_vendor_port} CACHE STRING "Loopback port of the e2e vendor stand-in a test build's page calls")
if(TAVRO_TEST_BUILD)
  set(page_test_build 1)
  set(page_api_base "http://127.0.0.1:${TAVRO_E2E_VENDOR_PORT}")
  set(page_mcp_base "${page_api_base}")
  set(page_console "${page_api_base}")
else()
  set(page_test_build "")
  set(page_api_base "${TAVRO_VENDOR_API_ORIGIN}")
  set(page_mcp_base "${TAVRO_HOSTED_MCP_ORIGIN}")
  set(page_console "${TAVRO_CONSOLE_ORIGIN}")
endif()
# Written only when a value changes, so a changed origin rebuilds the page and nothing else does.
file(CONFIGURE OUTPUT ${page_out}/page_env.txt
  CONTENT "VITE_TAVRO_API_BASE_URL=${page_api_base}\nVITE_TAVRO_MCP_BASE_URL=${page_mcp_base}\nVITE_TAVRO_CONSOLE_URL=${page_console}\nVITE_TAVRO_TEST_BUILD=${page_test_build}\n")
if(TAVRO_PAGE_DIST)
  set(page_dist ${TAVRO_PAGE_DIST})
  file(GLOB_RECURSE page_built CONFIGURE_DEPENDS ${page_dist}/*)
  set(page_ready ${page_built})
else()
  find_program(TAVRO_NPM npm REQUIRED)
  set(page_dist ${page_out}/dist)
  set(page_root ${PROJECT_SOURCE_DIR}/frontend)
  file(GLOB_RECURSE page_inputs CONFIGURE_DEPENDS ${page_root}/src/* ${page_root}/public/*)
  list(APPEND page_inputs ${page_root}/index.html ${page_root}/package.json ${page_root}/package-lock.json
       ${page_root}/vite.config.ts ${page_root}/tsconfig.json)
  file(GLOB page_html CONFIGURE_DEPENDS ${page_root}/*.html)
  list(APPEND page_inputs ${page_html})
  list(REMOVE_DUPLICATES page_inputs)
  # Tests beside the code are not part of the page.
  list(FILTER page_inputs EXCLUDE REGEX "\\.test\\.tsx?$")
  add_custom_command(
    OUTPUT ${page_out}/dist.stamp
    # The shell serves the page at the root of its own origin, and a deep route falls back to
    # index.html: its asset links must be absolute, or a reload on "/settings/x" looks for
    # "/settings/assets/...".
    COMMAND ${CMAKE_COMMAND} -E env VITE_TAVRO_API_BASE_URL=${page_api_base} VITE_TAVRO_MCP_BASE_URL=${page_mcp_base}
            VITE_TAVRO_CONSOLE_URL=${page_console} VITE_TAVRO_TEST_BUILD=${page_test_build}
            ${TAVRO_NPM} run --silent build -- --outDir ${page_dist} --emptyOutDir --base / --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${page_out}/dist.stamp
    WORKING_DIRECTORY ${page_root}
    DEPENDS ${page_inputs} ${page_out}/page_env.txt
    COMMENT "Building the page (vite)"
    VERBATIM)
  set(page_ready ${page_out}/dist.stamp)
endif()

add_custom_command(
  OUTPUT ${page_out}/pack.stamp
  BYPRODUCTS ${page_out}/page_blob.bin ${page_out}/page_index.cpp
  COMMAND tavro_page_packer ${page_dist} ${page_out}
  COMMAND ${CMAKE_COMMAND} -E touch ${page_out}/pack.stamp
  DEPENDS tavro_page_packer ${page_ready}
  COMMENT "Packing the page into the executable"
  VERBATIM)
add_custom_target(tavro_page_files DEPENDS ${page_out}/pack.stamp)

add_library(tavro_page STATIC ${page_out}/page_index.cpp)
add_dependencies(tavro_page tavro_page_files)
# The index only names the blob; a new blob of the same size must still rebuild it.
set_source_files_properties(${page_out}/page_index.cpp PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${page_out}/page_blob.bin)
tavro_target_defaults(tavro_page)
target_link_libraries(tavro_page PRIVATE tavro_shell_logic)
