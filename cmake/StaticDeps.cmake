# Third-party libraries linked from their static archives where Debian ships
# one and the licence allows it (libarchive BSD-2, SQLite public domain, zstd
# BSD, libyaml MIT, libuuid BSD-3, ncurses' tinfo MIT-X11, ldns BSD-3, raft
# LGPL-3 with a static-linking exception, OpenSSL 3 Apache-2.0, Boost.URL
# BSL-1.0). Libraries without a Debian archive stay shared (libuv), or are
# loaded when first needed (ISA-L, libidn2); fmt is compiled in
# (core/src/fmt_library.cpp) and the `korvan` program links the C++ runtime
# from GCC's archives (bin/runtime/CMakeLists.txt).
#
# Why: every shared library costs each start of `korvan` a mapping and, worse,
# a place in the loader's search scope that every symbol lookup walks.
# libarchive alone brought nine more (nettle, acl, lzma, lz4, bz2, xml2 and
# ICU's two, the largest of all) although only its tar reader and gzip filter
# are used. From an archive only the objects the program calls are linked, and
# with --as-needed the shared libraries they would have needed drop out.
#
# Included from the top level before the libraries' folders: the imported
# targets and result variables defined here are the ones the folders'
# find_package()/find_library() calls then find already set.
# -DKORVAN_STATIC_DEPS=OFF links everything shared again.

option(KORVAN_STATIC_DEPS "Link third-party libraries from static archives where available" ON)

if(KORVAN_STATIC_DEPS)
  # One archive as an imported target, with the libraries its objects may
  # need: targets as they are, names where this machine can link them (a
  # library without its development link is one the linked objects must not
  # need, or the link fails and says so).
  function(korvan_static_target target archive)
    find_library(korvan_static_${archive} NAMES lib${archive}.a)
    if(NOT korvan_static_${archive} OR TARGET ${target})
      return()
    endif()
    set(deps)
    foreach(dep IN LISTS ARGN)
      if(TARGET ${dep} OR IS_ABSOLUTE ${dep})
        list(APPEND deps ${dep})
      else()
        find_library(korvan_dep_${dep} NAMES ${dep})
        if(korvan_dep_${dep})
          list(APPEND deps ${korvan_dep_${dep}})
        endif()
      endif()
    endforeach()
    add_library(${target} STATIC IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${korvan_static_${archive}}"
                                               INTERFACE_LINK_LIBRARIES "${deps}")
  endfunction()

  # Plain result variables, as the folders' find_library() calls name them.
  macro(korvan_static_library var archive)
    find_library(korvan_static_${archive} NAMES lib${archive}.a)
    if(korvan_static_${archive})
      set(${var} "${korvan_static_${archive}}")
    endif()
  endmacro()

  korvan_static_library(KORVAN_ZSTD_LIB zstd)
  korvan_static_library(KORVAN_YAML_LIBRARY yaml)
  korvan_static_library(KORVAN_UUID_LIBRARY uuid)
  korvan_static_library(KORVAN_TINFO_LIBRARY tinfo)

  # libarchive's own dependencies stay shared; --as-needed keeps only those
  # the linked objects refer to (zlib for the gzip filter).
  korvan_static_target(LibArchive::LibArchive archive
                       ${KORVAN_ZSTD_LIB} nettle acl lzma lz4 bz2 z xml2)
  if(TARGET LibArchive::LibArchive)
    find_path(LibArchive_INCLUDE_DIR archive.h)
    set_target_properties(LibArchive::LibArchive PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
                                                            "${LibArchive_INCLUDE_DIR}")
  endif()
  # OpenSSL: as shared libraries libcrypto and libssl made the loader look up
  # about 4,000 symbols at every start (three in five of all lookups, most of
  # them their own), for a program that uses a small part of them.
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  # A build tree configured before keeps the shared libraries in its cache.
  foreach(var OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY)
    if(DEFINED CACHE{${var}} AND NOT "$CACHE{${var}}" MATCHES "\\.a$")
      unset(${var} CACHE)
    endif()
  endforeach()
  find_package(OpenSSL REQUIRED)

  # Boost.URL: Boost's static package variant would also change the compile
  # definitions of every file that sees Boost (rebuilding the whole tree for
  # one library), so the shared variant's target is kept and only pointed at
  # the archive. The definitions it keeps (BOOST_URL_DYN_LINK) only matter for
  # Windows DLL import; on ELF both forms declare the same symbols.
  find_package(Boost 1.81 REQUIRED COMPONENTS url)
  find_library(korvan_static_boost_url NAMES libboost_url.a)
  if(korvan_static_boost_url AND TARGET Boost::url)
    get_target_property(boost_url_configs Boost::url IMPORTED_CONFIGURATIONS)
    foreach(config IN LISTS boost_url_configs)
      set_target_properties(Boost::url PROPERTIES IMPORTED_LOCATION_${config} "${korvan_static_boost_url}")
    endforeach()
    set_target_properties(Boost::url PROPERTIES IMPORTED_LOCATION "${korvan_static_boost_url}")
  endif()

  korvan_static_target(PkgConfig::LDNS ldns OpenSSL::Crypto)
  korvan_static_target(PkgConfig::RAFT raft uv)
  korvan_static_target(SQLite::SQLite3 sqlite3 m dl Threads::Threads)
  if(TARGET SQLite::SQLite3)
    find_path(SQLite3_INCLUDE_DIR sqlite3.h)
    set_target_properties(SQLite::SQLite3 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${SQLite3_INCLUDE_DIR}")
  endif()
endif()
