# Run by the build (cmake -P): writes files that list formats from the table of formats.
#   LISTS      what quorilan-format-lists printed
#   GLOBS      the MIME database's globs2 file (may be missing)
#   MIME_PACKAGE  our own MIME types (resources/quorilan-image-converter.mime.xml), whose globs
#              count as the database's
#   TEMPLATES  the templates, ;-separated, each written to OUTPUTS at the same place
#   OUTPUTS
# Sets in the templates:
#   @QUORILAN_MIME_TYPES@      each format read: its type in the table, then the image types
#                              the MIME database gives its extensions ("*.heic" is image/heif
#                              there), so that a file manager offers the window for all of them
#   @QUORILAN_WRITTEN_FORMATS@ the names -f takes
#   @QUORILAN_COMPRESSIONS@    the names -c takes
cmake_minimum_required(VERSION 3.25)

file(STRINGS "${LISTS}" lines)
set(globs "")
if(EXISTS "${GLOBS}")
  file(STRINGS "${GLOBS}" globs REGEX "^[0-9]+:image/[^:]+:\\*\\.[^:]+")
endif()
file(READ "${MIME_PACKAGE}" package)
string(REGEX MATCHALL "<mime-type type=\"[^\"]+\"|<glob pattern=\"[^\"]+\"" entries "${package}")
foreach(entry IN LISTS entries)
  if(entry MATCHES "type=\"(.+)\"")
    set(type "${CMAKE_MATCH_1}")
  elseif(entry MATCHES "pattern=\"(.+)\"")
    list(APPEND globs "50:${type}:${CMAKE_MATCH_1}")
  endif()
endforeach()

set(types "")
foreach(line IN LISTS lines)
  string(REPLACE " " ";" words "${line}")
  list(POP_FRONT words kind)
  if(kind STREQUAL "read")
    list(POP_FRONT words type)
    list(APPEND types "${type}")
    foreach(extension IN LISTS words)
      foreach(glob IN LISTS globs)
        if(glob MATCHES "^[0-9]+:(image/[^:]+):\\*\\.([^:]+)" AND CMAKE_MATCH_2 STREQUAL extension)
          list(APPEND types "${CMAKE_MATCH_1}")
        endif()
      endforeach()
    endforeach()
  elseif(kind STREQUAL "write")
    list(JOIN words " " QUORILAN_WRITTEN_FORMATS)
  elseif(kind STREQUAL "compressions")
    list(JOIN words " " QUORILAN_COMPRESSIONS)
  endif()
endforeach()
list(REMOVE_DUPLICATES types)
if(types STREQUAL "" OR NOT DEFINED QUORILAN_WRITTEN_FORMATS OR NOT DEFINED QUORILAN_COMPRESSIONS)
  message(FATAL_ERROR "${LISTS} does not list the formats")
endif()
list(JOIN types ";" QUORILAN_MIME_TYPES)
set(QUORILAN_MIME_TYPES "${QUORILAN_MIME_TYPES};")

foreach(template output IN ZIP_LISTS TEMPLATES OUTPUTS)
  configure_file("${template}" "${output}" @ONLY)
endforeach()
