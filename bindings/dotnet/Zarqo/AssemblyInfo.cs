using System;
using System.Reflection;
using System.Runtime.InteropServices;

[assembly: AssemblyTitle("Zarqo")]
[assembly: AssemblyDescription(".NET binding of ZarqoSDK, the payment terminal library")]
[assembly: AssemblyProduct("ZarqoSDK")]
[assembly: AssemblyVersion("1.0.0.0")]
[assembly: AssemblyFileVersion("1.0.0.0")]
[assembly: ComVisible(false)]
