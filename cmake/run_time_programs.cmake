# Programs a program starts at run time (a test runs the talven command, a
# benchmark its servers).
#
#   talven_runs_programs(TARGET PROGRAM...)
#
# Each PROGRAM is brought up to date before TARGET is linked, so building
# TARGET alone still builds what it runs. add_dependencies() would say the
# same but holds back TARGET's compiles too: with Ninja an executable named
# there becomes an order-only input of every object of TARGET, so a large
# test file waits for the talven command's last link and is compiled alone
# at the end of the build. A link dependency lets it compile alongside.
function(talven_runs_programs target)
  foreach(program ${ARGN})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
  endforeach()
endfunction()
