# The prefix of a cross build's static dependencies, as scripts/build-cross-deps makes it:
# $J2534VK_CROSS_PREFIX, else <cache>/cross-<name> (cache: $J2534VK_CACHE, else
# $XDG_CACHE_HOME/j2534vk, else ~/.cache/j2534vk). Sets <var>.
function(j2534vk_cross_prefix var name)
  if(DEFINED ENV{J2534VK_CROSS_PREFIX})
    set(${var} "$ENV{J2534VK_CROSS_PREFIX}" PARENT_SCOPE)
  elseif(DEFINED ENV{J2534VK_CACHE})
    set(${var} "$ENV{J2534VK_CACHE}/cross-${name}" PARENT_SCOPE)
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(${var} "$ENV{XDG_CACHE_HOME}/j2534vk/cross-${name}" PARENT_SCOPE)
  else()
    set(${var} "$ENV{HOME}/.cache/j2534vk/cross-${name}" PARENT_SCOPE)
  endif()
endfunction()
