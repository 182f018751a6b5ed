// Opens the terminal on a COM port, reads its firmware version, asks for a
// card on the terminal's display and waits up to 60 seconds for one swipe.
//
//   mono ReadCard.exe 3      (COM3; on Windows: ReadCard.exe 3)
//
// Exit status: 0 a card was read, 1 the terminal failed or no card came,
// 2 usage, 3 the native library was not found.
using System;
using System.Threading;
using System.Threading.Tasks;
using Zarqo;

internal static class ReadCard
{
    private static int Main(string[] args)
    {
        int port;
        if (args.Length != 1 || !int.TryParse(args[0], out port))
        {
            Console.Error.WriteLine("usage: ReadCard COM-PORT-NUMBER");
            return 2;
        }
        try
        {
            return RunAsync(port).GetAwaiter().GetResult();
        }
        catch (DllNotFoundException error)
        {
            Console.Error.WriteLine(error.Message);
            return 3;
        }
        catch (ZarqoException error)
        {
            // error.Code, error.StatusText and error.Operation, in one line.
            Console.Error.WriteLine(error.Message);
            return 1;
        }
    }

    private static async Task<int> RunAsync(int port)
    {
        using (Terminal terminal = Terminal.OpenSerial(port))
        using (var timeout = new CancellationTokenSource(TimeSpan.FromSeconds(60)))
        {
            Console.WriteLine("firmware: " + terminal.GetFirmwareVersion());
            terminal.DisplayMessage("Swipe a card");
            try
            {
                // Listening is on once ReadCardAsync returns its task.
                Task<CardSwipe> read = terminal.ReadCardAsync(timeout.Token);
                Console.WriteLine("swipe a card...");
                CardSwipe swipe = await read;
                Console.WriteLine("{0}, PAN {1}", swipe, MaskedPan(swipe.Data));
                return 0;
            }
            catch (OperationCanceledException)
            {
                Console.WriteLine("no card was swiped");
                return 1;
            }
        }
    }

    // The digits after the track's start sentinel, first six and last four shown.
    private static string MaskedPan(byte[] track)
    {
        int start = 4;
        int end = start;
        while (end < track.Length && track[end] >= '0' && track[end] <= '9') ++end;
        int length = end - start;
        if (length < 12) return "(none)";
        var pan = new char[length];
        for (int i = 0; i < length; ++i)
            pan[i] = i < 6 || i >= length - 4 ? (char)track[start + i] : '*';
        return new string(pan);
    }
}
