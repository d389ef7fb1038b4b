# Writes the C++ source that gives the stdio client's program the identity of the helper program it
# hands over to: "gnu-build-id:" and the helper program's GNU build id, else the SHA-256 of the file (the
# form of runtime_key::ofExecutable). Run by the build with -DPROGRAM=<helper program> -DREADELF=<readelf>
# -DOUTPUT=<source>; the source is only rewritten when the identity changed.
# Without readelf the build cannot tell whether the program has a build id, and a guess would make the
# client refuse its own helper: fail the build instead.
if(NOT READELF)
  message(FATAL_ERROR "readelf (binutils) is needed to record the helper program's identity")
endif()
execute_process(COMMAND ${READELF} -n ${PROGRAM} OUTPUT_VARIABLE notes RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "readelf could not read ${PROGRAM}")
endif()
if(notes MATCHES "Build ID: ([0-9a-f]+)")
  set(identity "gnu-build-id:${CMAKE_MATCH_1}")
else()
  file(SHA256 ${PROGRAM} identity)
endif()
file(WRITE ${OUTPUT}.new
     "// Written by the build (cmake/program_identity.cmake): the helper program built with this client.\n"
     "namespace vek {\nextern const char helperProgramIdentity[];\n"
     "const char helperProgramIdentity[] = \"${identity}\";\n}  // namespace vek\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
