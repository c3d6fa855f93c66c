# The page: TypeScript and Preact sources in ui/, installed with `npm ci` from the committed
# lockfile, type-checked with tsc and bundled with esbuild. Sets KLV_PAGE_DIST (the folder of
# the files the window serves) and KLV_PAGE_STAMP (a file that changes when they do), and
# KLV_PAGE_TYPES (the generated command types) and KLV_PAGE_TSCONFIG for the page's tests.
find_program(KLV_NODE node)
find_program(KLV_NPM npm)
if(NOT KLV_NODE OR NOT KLV_NPM)
    message(FATAL_ERROR
        "The page is built with Node.js 20 or later and npm, which were not found on PATH. "
        "Install them (the Debian packages nodejs and npm, or Node.js with its npm from "
        "nodesource) and configure again.")
endif()

set(KLV_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(KLV_PAGE_BUILD ${PROJECT_BINARY_DIR}/page)
set(KLV_PAGE_DIST ${KLV_PAGE_BUILD}/dist)
set(KLV_PAGE_STAMP ${KLV_PAGE_BUILD}/bundle.stamp)
set(KLV_PAGE_TYPES ${KLV_PAGE_BUILD}/generated/commands.ts)
set(KLV_PAGE_TSCONFIG ${KLV_PAGE_BUILD}/tsconfig.json)
# npm writes this file last in every install, so it stands for the whole of node_modules.
set(KLV_NPM_STAMP ${KLV_UI_DIR}/node_modules/.package-lock.json)

# One install per lockfile: later builds, of every configuration, reuse node_modules.
add_custom_command(
    OUTPUT ${KLV_NPM_STAMP}
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/npm_ci.sh ${KLV_NPM} ${KLV_UI_DIR}
    DEPENDS ${KLV_UI_DIR}/package.json ${KLV_UI_DIR}/package-lock.json
            ${PROJECT_SOURCE_DIR}/cmake/npm_ci.sh
    COMMENT "Installing the page's packages (npm ci)"
    VERBATIM)

# The command types, from the backend's own table (tools/page_types).
add_custom_command(
    OUTPUT ${KLV_PAGE_TYPES}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KLV_PAGE_BUILD}/generated
    COMMAND klv_page_types ${KLV_PAGE_TYPES}
    DEPENDS klv_page_types
    COMMENT "Writing the page's command types"
    VERBATIM)

# The sources see the generated types as "@klv/commands".
file(WRITE ${KLV_PAGE_TSCONFIG}.in "{
  \"extends\": \"${KLV_UI_DIR}/tsconfig.json\",
  \"compilerOptions\": {
    \"baseUrl\": \"${KLV_UI_DIR}\",
    \"typeRoots\": [\"${KLV_UI_DIR}/node_modules/@types\"],
    \"paths\": { \"@klv/commands\": [\"${KLV_PAGE_TYPES}\"] }
  },
  \"include\": [\"${KLV_UI_DIR}/src\", \"${KLV_UI_DIR}/test\", \"${KLV_PAGE_TYPES}\"]
}
")
configure_file(${KLV_PAGE_TSCONFIG}.in ${KLV_PAGE_TSCONFIG} COPYONLY)

file(GLOB_RECURSE KLV_PAGE_SOURCES CONFIGURE_DEPENDS
     ${KLV_UI_DIR}/src/* ${KLV_UI_DIR}/public/* ${KLV_UI_DIR}/test/*)
set(KLV_PAGE_MODE production)
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(KLV_PAGE_MODE development)
endif()
add_custom_command(
    OUTPUT ${KLV_PAGE_STAMP}
    COMMAND ${KLV_NODE} ${KLV_UI_DIR}/node_modules/typescript/bin/tsc --noEmit -p ${KLV_PAGE_TSCONFIG}
    COMMAND ${KLV_NODE} ${KLV_UI_DIR}/build.mjs --tsconfig ${KLV_PAGE_TSCONFIG}
            --out ${KLV_PAGE_DIST} --tests ${KLV_PAGE_BUILD}/tests --mode ${KLV_PAGE_MODE}
    COMMAND ${CMAKE_COMMAND} -E touch ${KLV_PAGE_STAMP}
    DEPENDS ${KLV_NPM_STAMP} ${KLV_PAGE_TYPES} ${KLV_PAGE_TSCONFIG} ${KLV_PAGE_SOURCES}
            ${KLV_UI_DIR}/build.mjs ${KLV_UI_DIR}/tsconfig.json
    WORKING_DIRECTORY ${KLV_UI_DIR}
    COMMENT "Type-checking and bundling the page"
    VERBATIM)
add_custom_target(klv_page DEPENDS ${KLV_PAGE_STAMP})
