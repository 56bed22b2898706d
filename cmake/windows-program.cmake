# A program built for Windows carries cmake/program.manifest: it runs as the
# user who starts it (no elevation prompt, no installer detection) and its
# writes into a folder it may not write fail instead of being redirected.
# MSVC's linker merges a .manifest source with its own; mingw's windres embeds
# it as the program's manifest resource (type 24, id 1).
function(crash_windows_program target)
  if(NOT WIN32)
    return()
  endif()
  set(manifest ${PROJECT_SOURCE_DIR}/cmake/program.manifest)
  if(MSVC)
    target_sources(${target} PRIVATE ${manifest})
  else()
    set(rc ${CMAKE_BINARY_DIR}/program-manifest.rc)
    if(NOT EXISTS ${rc})
      file(WRITE ${rc} "1 24 \"${manifest}\"\n")
    endif()
    target_sources(${target} PRIVATE ${rc})
  endif()
endfunction()
