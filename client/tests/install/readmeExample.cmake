# The documentation shows the example application as written, so that what a
# reader copies is what client.installedLibrary builds against an installed
# library.
#   cmake -DREADME=docs/peer-library.md -DEXAMPLE=client/examples/chat.cpp -P readmeExample.cmake
file(READ "${README}" readme)
file(READ "${EXAMPLE}" example)
string(FIND "${readme}" "```cpp\n${example}```\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README} does not show ${EXAMPLE} as written")
endif()
