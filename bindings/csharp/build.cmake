# Compiles Quon.dll, the tests and the examples with mcs into OUT:
#   cmake -DMCS=mcs -DSRC=bindings/csharp -DOUT=build-dir -P build.cmake
set(library ${SRC}/src/Constants.cs ${SRC}/src/Exceptions.cs ${SRC}/src/Native.cs ${SRC}/src/Peer.cs
  ${SRC}/src/WireFormat.cs)
foreach(step
    # mono has no System.Memory: no span overloads.
    "-target:library;-d:QUON_NO_SPAN;-out:${OUT}/Quon.dll;${library}"
    "-out:${OUT}/PeerTests.exe;-r:${OUT}/Quon.dll;-r:System.Core.dll;${SRC}/tests/PeerTests.cs"
    "-out:${OUT}/WireVectorTests.exe;-r:${OUT}/Quon.dll;-r:System.Core.dll;${SRC}/tests/WireVectorTests.cs"
    "-out:${OUT}/chat.exe;-r:${OUT}/Quon.dll;${SRC}/examples/Chat.cs"
    "-out:${OUT}/frameloop.exe;-r:${OUT}/Quon.dll;${SRC}/examples/FrameLoop.cs")
  execute_process(COMMAND ${MCS} ${step} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "mcs failed: ${step}")
  endif()
endforeach()
# mono maps the DllImport name through the assembly's .config beside it.
file(COPY ${SRC}/Quon.dll.config DESTINATION ${OUT})
