# Run by CPack on the staged files before a package is made (CPACK_PRE_BUILD_SCRIPTS): a
# Debian package carries its manual pages compressed with gzip -9n, where man finds them.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER staged INCLUDE REGEX "/man/man[1-9]/[^/]+\\.[1-9]$")
foreach(page IN LISTS staged)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip could not compress the manual page ${page}")
  endif()
endforeach()
