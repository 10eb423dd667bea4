# Which folders each folder may use. Bottom first:
#   rules -> model, platform -> net, persist, viewer, dicom -> transfer -> main -> app
# A folder may use the folders on the steps below it; folders on one step do not use each other.
# The core's folders are libraries of their own (core/<folder>); app/, the desktop program, stands
# above them all and may use every one of them, and none of them may use it.
# core/CMakeLists.txt links by this table and CheckLayers.cmake holds every include to it.
set(PRALO_CORE_FOLDERS rules model platform net persist viewer dicom transfer main)
set(PRALO_LAYERED_FOLDERS ${PRALO_CORE_FOLDERS} app)
set(PRALO_USES_rules "")
set(PRALO_USES_model rules)
set(PRALO_USES_platform rules)
set(PRALO_USES_net rules model platform)
set(PRALO_USES_persist rules model platform)
set(PRALO_USES_viewer rules model platform)
set(PRALO_USES_dicom rules platform)
set(PRALO_USES_transfer rules model platform net persist viewer dicom)
set(PRALO_USES_main rules model platform net persist viewer dicom transfer)
set(PRALO_USES_app ${PRALO_CORE_FOLDERS})
set(PRALO_LAYERS
    "rules -> model, platform -> net, persist, viewer, dicom -> transfer -> main -> app")

# Where a layered folder lies, from the project's own folder: core/<folder>, or app.
function(pralo_layer_place folder result)
  if(folder IN_LIST PRALO_CORE_FOLDERS)
    set(${result} core/${folder} PARENT_SCOPE)
  else()
    set(${result} ${folder} PARENT_SCOPE)
  endif()
endfunction()
