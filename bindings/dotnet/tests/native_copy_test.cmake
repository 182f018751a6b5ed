# Builds a small .NET Framework project with xbuild against Zarqo.targets
# and checks which native libraries land beside the application: on Windows
# (OS=Windows_NT, as MSBuild sets it there) ZarqoSDK.dll and ZarqoDiagnose.dll
# of the bitness of each platform target, under mono on Linux the two .so
# files and no DLL. The libraries are stand-ins that say what they are.
#   cmake -DTARGETS=bindings/dotnet/Zarqo.targets -DXBUILD=xbuild -DWORK=DIR -P native_copy_test.cmake
set(package ${WORK}/package)
set(app ${WORK}/app)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${package}/build/net462 ${app})
file(COPY_FILE ${TARGETS} ${package}/build/net462/Zarqo.targets)
foreach(rid win-x86 win-x64)
  file(WRITE ${package}/runtimes/${rid}/native/ZarqoSDK.dll "${rid}")
  file(WRITE ${package}/runtimes/${rid}/native/ZarqoDiagnose.dll "${rid} diagnose")
endforeach()
file(WRITE ${package}/runtimes/linux-x64/native/libZarqoSDK.so "linux-x64")
file(WRITE ${package}/runtimes/linux-x64/native/libZarqoDiagnose.so "linux-x64 diagnose")
file(WRITE ${app}/App.cs "internal static class App { private static void Main() { } }\n")
file(WRITE ${app}/App.csproj [[<?xml version="1.0" encoding="utf-8"?>
<Project ToolsVersion="4.0" DefaultTargets="Build" xmlns="http://schemas.microsoft.com/developer/msbuild/2003">
  <PropertyGroup>
    <OutputType>Exe</OutputType>
    <AssemblyName>App</AssemblyName>
    <TargetFrameworkVersion>v4.6.2</TargetFrameworkVersion>
    <OutputPath>bin</OutputPath>
  </PropertyGroup>
  <ItemGroup><Compile Include="App.cs" /></ItemGroup>
  <Import Project="$(MSBuildToolsPath)\Microsoft.CSharp.targets" />
  <Import Project="..\package\build\net462\Zarqo.targets" />
</Project>
]])

# OS; platform target; Prefer32Bit; the runtime whose libraries are expected beside App.exe
set(cases "Windows_NT|x86|false|win-x86" "Windows_NT|x64|false|win-x64" "Windows_NT|AnyCPU|true|win-x86"
          "Windows_NT|AnyCPU|false|win-x64" "Windows_NT|x64|true|win-x64" "Unix|AnyCPU|false|linux-x64"
          "Unix|x86|false|linux-x64")
set(names ZarqoSDK.dll ZarqoDiagnose.dll libZarqoSDK.so libZarqoDiagnose.so)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 os)
  list(GET fields 1 platform)
  list(GET fields 2 prefer32)
  list(GET fields 3 expected)
  file(REMOVE_RECURSE ${app}/bin ${app}/obj)
  set(os_property "")
  if(os STREQUAL "Windows_NT")
    set(os_property /p:OS=Windows_NT)
  endif()
  execute_process(
    COMMAND ${XBUILD} /nologo /v:quiet ${os_property} /p:PlatformTarget=${platform} /p:Prefer32Bit=${prefer32}
            App.csproj
    WORKING_DIRECTORY ${app} RESULT_VARIABLE failed OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(failed)
    message(FATAL_ERROR "xbuild failed for ${os} ${platform}:\n${log}")
  endif()
  set(wanted ZarqoSDK.dll ZarqoDiagnose.dll)
  if(expected STREQUAL "linux-x64")
    set(wanted libZarqoSDK.so libZarqoDiagnose.so)
  endif()
  set(copied "")
  foreach(name IN LISTS names)
    if(EXISTS ${app}/bin/${name})
      file(READ ${app}/bin/${name} content)
      list(APPEND copied "${name}=${content}")
    endif()
  endforeach()
  list(GET wanted 0 library)
  list(GET wanted 1 diagnose)
  set(want "${library}=${expected}" "${diagnose}=${expected} diagnose")
  if(NOT copied STREQUAL want)
    message(FATAL_ERROR "OS ${os}, PlatformTarget ${platform}, Prefer32Bit ${prefer32}: got ${copied}, "
                        "expected ${want}")
  endif()
  message(STATUS "OS ${os}, PlatformTarget ${platform}, Prefer32Bit ${prefer32}: ${copied}")
endforeach()
