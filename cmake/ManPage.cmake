# Run by the build (cmake -P): writes the man page of a command line from its --help and
# --version with help2man, and compresses it as Debian installs man pages.
#   PROGRAM   the built program        NAME      what it does, for the NAME line
#   DATE      the release's date, for the title line (help2man would write the month of the build)
#   INCLUDE   help2man's include file (EXAMPLES, SEE ALSO)
#   OUTPUT    the .1.gz to write
# The help's last line, "Exit status: 0 converted, 1 ...", becomes the EXIT STATUS section.
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND help2man --no-info --section=1 "--name=${NAME}" "--include=${INCLUDE}"
          "${CMAKE_CURRENT_LIST_DIR}/help-for-man.sh ${PROGRAM}"
  OUTPUT_VARIABLE page RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man could not read the help of ${PROGRAM}")
endif()
if(NOT page MATCHES "\n\\.PP\nExit status: ([^\n]*)\\.\n")
  message(FATAL_ERROR "the help of ${PROGRAM} ends without its exit statuses")
endif()
string(REGEX REPLACE "(^|, )([0-9]+) " ";\\2;" statuses "${CMAKE_MATCH_1}")
list(POP_FRONT statuses)
set(section ".SH \"EXIT STATUS\"\n")
while(statuses)
  list(POP_FRONT statuses code meaning)
  string(APPEND section ".TP\n.B ${code}\n${meaning}\n")
endwhile()
string(REGEX REPLACE "(\n\\.TH [^ ]+ \"1\" )\"[^\"]*\"" "\\1\"${DATE}\"" page "${page}")
string(REGEX REPLACE "\n\\.PP\nExit status: [^\n]*\n" "\n${section}" page "${page}")

get_filename_component(plain "${OUTPUT}" NAME_WLE)
file(WRITE "${OUTPUT}.tmp/${plain}" "${page}")
execute_process(COMMAND gzip -9nc "${OUTPUT}.tmp/${plain}" OUTPUT_FILE "${OUTPUT}"
                RESULT_VARIABLE status)
file(REMOVE_RECURSE "${OUTPUT}.tmp")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUTPUT}")
endif()
