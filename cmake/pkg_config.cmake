# pkg-config files that find the tree where it was installed, not where it
# was configured to go: the prefix is written relative to the .pc file's own
# folder (${pcfiledir}), which pkg-config sets wherever it finds the file.
# Used by runtime/, hostkit/ and capi/ for talven.pc, talven-hostkit.pc and
# talven-host.pc, which go to ${CMAKE_INSTALL_LIBDIR}/pkgconfig.
#
#   talven_configure_pc(INPUT OUTPUT)   configure_file(@ONLY) with
#                                       @TALVEN_PC_PREFIX@ set
function(talven_configure_pc input output)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    # A library folder outside the prefix does not move with it.
    set(TALVEN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
    string(REGEX REPLACE "/$" "" up "${up}")
    set(TALVEN_PC_PREFIX "\${pcfiledir}/${up}")
  endif()
  configure_file(${input} ${output} @ONLY)
endfunction()
