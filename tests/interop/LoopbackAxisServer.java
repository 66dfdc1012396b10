import java.io.File;
import java.net.InetAddress;
import java.net.ServerSocket;
import org.apache.axis.configuration.FileProvider;
import org.apache.axis.transport.http.SimpleAxisServer;

/**
 * Runs Axis's SimpleAxisServer on a free port of 127.0.0.1 only, with the
 * deployment in server-config.wsdd of the working directory. Prints
 * "listening <port>" on standard output once it accepts connections, and
 * stops when its standard input reaches its end.
 */
public class LoopbackAxisServer {
    public static void main(String[] args) throws Exception {
        File config = new File("server-config.wsdd").getAbsoluteFile();
        if (!config.isFile()) {
            throw new IllegalStateException("no deployment at " + config);
        }
        ServerSocket socket = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"));
        SimpleAxisServer server = new SimpleAxisServer();
        server.setMyConfig(new FileProvider(config.getParent(), config.getName()));
        server.setServerSocket(socket);
        server.getAxisServer();  // reads the deployment now, so that an error shows before "listening"
        server.start(true);
        System.out.println("listening " + socket.getLocalPort());
        System.out.flush();
        while (System.in.read() != -1) {
        }
        server.stop();  // closes the socket and ends the JVM
        System.exit(0);
    }
}
