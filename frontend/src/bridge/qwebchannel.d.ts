// The shell's web-channel client script is loaded ahead of the bundle and defines these globals.
declare global {
  var qt: { webChannelTransport: unknown } | undefined;
  var QWebChannel:
    | (new (
        transport: unknown,
        initCallback: (channel: { objects: Record<string, unknown> }) => void,
      ) => unknown)
    | undefined;
}

export {};
