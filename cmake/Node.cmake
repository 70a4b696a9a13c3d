# Node.js runs the WebAssembly back-end's guest runner, makes the test guests'
# component (jco) and serves the S3 test server. KORVAN_NODE chooses the
# binary (CI sets Debian 12's own, unpacked by scripts/unpack-debian-node);
# by default it is `node` on PATH. Configure checks that it runs and is recent
# enough, and that the npm trees were installed for it.
#
# Sets KORVAN_NODE_PROGRAM (empty without Node.js) and KORVAN_NODE_BIN_DIR, a
# directory in the build tree whose `node` is that binary: the tests run with
# it first on PATH, so the program under test and the fixtures start the same
# Node.js the build checked.
set(KORVAN_NODE_MIN_MAJOR 18)
set(KORVAN_NODE "$ENV{KORVAN_NODE}" CACHE FILEPATH
    "Node.js binary for the guest runner, the test guests and the tests (empty: node on PATH)")
if(DEFINED ENV{KORVAN_NODE} AND NOT "$ENV{KORVAN_NODE}" STREQUAL "${KORVAN_NODE}")
  set(KORVAN_NODE "$ENV{KORVAN_NODE}" CACHE FILEPATH "" FORCE)
endif()

set(KORVAN_NODE_PROGRAM "")
set(KORVAN_NODE_BIN_DIR "")
if(KORVAN_NODE)
  if(NOT EXISTS "${KORVAN_NODE}")
    message(FATAL_ERROR "KORVAN_NODE is ${KORVAN_NODE}, which does not exist")
  endif()
  set(KORVAN_NODE_PROGRAM "${KORVAN_NODE}")
else()
  find_program(KORVAN_NODE_ON_PATH node)
  if(KORVAN_NODE_ON_PATH)
    set(KORVAN_NODE_PROGRAM "${KORVAN_NODE_ON_PATH}")
  endif()
endif()

if(NOT KORVAN_NODE_PROGRAM)
  message(WARNING "Node.js not found: the WebAssembly back-end and its tests need it "
                  "(scripts/install-node-deps installs Debian's nodejs)")
  return()
endif()

execute_process(COMMAND "${KORVAN_NODE_PROGRAM}" --version
                OUTPUT_VARIABLE korvan_node_version ERROR_VARIABLE korvan_node_error
                RESULT_VARIABLE korvan_node_rc
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
if(NOT korvan_node_rc EQUAL 0 OR NOT korvan_node_version MATCHES "^v([0-9]+)\\.")
  message(FATAL_ERROR "Node.js at ${KORVAN_NODE_PROGRAM} does not run: "
                      "'${KORVAN_NODE_PROGRAM} --version' gave '${korvan_node_version}${korvan_node_error}'")
endif()
set(korvan_node_major ${CMAKE_MATCH_1})
if(korvan_node_major LESS KORVAN_NODE_MIN_MAJOR)
  message(FATAL_ERROR "Node.js at ${KORVAN_NODE_PROGRAM} is ${korvan_node_version}; korvan needs "
                      "Node.js ${KORVAN_NODE_MIN_MAJOR} or later (Debian 12's nodejs package). "
                      "Install it, or set KORVAN_NODE to another binary.")
endif()
message(STATUS "Node.js: ${KORVAN_NODE_PROGRAM} ${korvan_node_version}")

# scripts/install-node-deps records the Node.js each tree was installed for;
# a tree installed under a newer major version than this one may hold
# packages (native bindings) that this one cannot load, where npm would have
# chosen others or refused.
foreach(tree api/viewer agent/wasm-runner testing/s3rver)
  set(stamp "${CMAKE_SOURCE_DIR}/${tree}/node_modules/.korvan-node-version")
  if(EXISTS "${stamp}")
    file(STRINGS "${stamp}" installed_for LIMIT_COUNT 1)
    if(installed_for MATCHES "^v([0-9]+)\\." AND CMAKE_MATCH_1 GREATER korvan_node_major)
      message(FATAL_ERROR "${tree}'s npm packages were installed for Node.js ${installed_for}, but the "
                          "build uses ${korvan_node_version} (${KORVAN_NODE_PROGRAM}): run "
                          "scripts/install-node-deps with the same Node.js (KORVAN_NODE=${KORVAN_NODE_PROGRAM})")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${stamp}")
  endif()
endforeach()

set(KORVAN_NODE_BIN_DIR "${CMAKE_BINARY_DIR}/node-bin")
file(MAKE_DIRECTORY "${KORVAN_NODE_BIN_DIR}")
file(CREATE_LINK "${KORVAN_NODE_PROGRAM}" "${KORVAN_NODE_BIN_DIR}/node" SYMBOLIC)
